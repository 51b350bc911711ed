#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/acme/acme.hpp"
#include "internal/limits/limits.hpp"
#include "internal/log/log.hpp"
#include "internal/net/connection_watch.hpp"
#include "internal/net/testing/run.hpp"

namespace vesk::acme {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

struct Reply {
    std::string raw;  // everything the responder sent until it closed the connection
    int status = 0;
    std::string body;
};

class ResponderTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::SetSinkForTest([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
        // Port 0: each listener gets a port of the system's choosing, which the responder reports.
        responder_ = std::make_unique<ChallengeResponder>("127.0.0.1", "0");
        // The responder's connections keep the client limits of the loop that serves them.
        net::SetConnectionLimits(io_, limits_);
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        // net's connection time limits keep a timer on the loop after the last connection has
        // gone; the loop would run until it fires.
        io_.stop();
        thread_.join();
        responder_.reset();
        log::SetSinkForTest({});
    }

    Result<void> present(const std::string& domain, const std::string& token,
                         const std::string& keyAuth) {
        auto presented =
            asio::co_spawn(io_, responder_->Present(domain, token, keyAuth), asio::use_future)
                .get();
        if (presented) port_ = responder_->Port();
        return presented;
    }
    void cleanUp(const std::string& token) {
        asio::co_spawn(io_, responder_->CleanUp(token), asio::use_future).get();
    }

    // Sends `request` on a new connection and reads until the responder closes it.
    Reply send(const std::string& request) {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
        asio::write(s, asio::buffer(request));
        Reply r;
        boost::system::error_code ec;
        asio::read(s, asio::dynamic_buffer(r.raw), ec);
        EXPECT_EQ(ec, asio::error::eof) << "the responder must close the connection";
        if (r.raw.size() > 12) r.status = std::stoi(r.raw.substr(9, 3));
        if (auto end = r.raw.find("\r\n\r\n"); end != std::string::npos)
            r.body = r.raw.substr(end + 4);
        return r;
    }

    bool refused() {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
        return ec == asio::error::connection_refused;
    }

    // Sends every request of tokenAnswers() and checks its answer and its log line.
    void expectAnswers();

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    limits::Limits limits_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
    unsigned short port_ = 0;
    std::unique_ptr<ChallengeResponder> responder_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// How the responder answers requests while the challenge (alpha.example, tok-123,
// tok-123.thumb) is pending, whether this process or another instance of the cluster presents it.
struct AnswerCase {
    std::string name;
    std::string request;
    int status;
    std::string body;
    std::string contentType;
    std::string logLine;  // the message after the plain logger's date and time
};
const std::string kTokenPath = "/.well-known/acme-challenge/tok-123";

std::vector<AnswerCase> tokenAnswers() {
    const std::string& path = kTokenPath;
    return {
        {"GET with the name and the dialled port",
         "GET " + path + " HTTP/1.1\r\nHost: alpha.example:5002\r\n\r\n", 200, "tok-123.thumb",
         "text/plain\r\n", "[INFO] [alpha.example] Served key authentication"},
        {"GET with the bare name", "GET " + path + " HTTP/1.1\r\nHost: alpha.example\r\n\r\n", 200,
         "tok-123.thumb", "text/plain\r\n", "[INFO] [alpha.example] Served key authentication"},
        {"GET for another host", "GET " + path + " HTTP/1.1\r\nHost: other.example\r\n\r\n", 200,
         "TEST", "text/plain; charset=utf-8",
         "[WARN] Received request for domain other.example with method GET but the domain did not "
         "match any challenge. Please ensure you are passing the Host header properly."},
        {"HEAD", "HEAD " + path + " HTTP/1.1\r\nHost: alpha.example\r\n\r\n", 200, "",
         "text/plain; charset=utf-8",
         "[WARN] Received request for domain alpha.example with method HEAD but the domain did "
         "not match any challenge. Please ensure you are passing the Host header properly."},
        {"POST", "POST " + path + " HTTP/1.1\r\nHost: alpha.example\r\nContent-Length: 2\r\n\r\n{}",
         200, "TEST", "text/plain; charset=utf-8",
         "[WARN] Received request for domain alpha.example with method POST but the domain did "
         "not match any challenge. Please ensure you are passing the Host header properly."},
        {"another token",
         "GET /.well-known/acme-challenge/other HTTP/1.1\r\nHost: alpha.example\r\n\r\n", 404,
         "404 page not found\n", "text/plain; charset=utf-8", ""},
        {"another path", "GET / HTTP/1.1\r\nHost: alpha.example\r\n\r\n", 404,
         "404 page not found\n", "text/plain; charset=utf-8", ""},
        {"the token path with a query",
         "GET " + path + "?x=1 HTTP/1.1\r\nHost: alpha.example\r\n\r\n", 200, "tok-123.thumb",
         "text/plain\r\n", "[INFO] [alpha.example] Served key authentication"},
    };
}

void ResponderTest::expectAnswers() {
    for (const AnswerCase& c : tokenAnswers()) {
        SCOPED_TRACE(c.name);
        const size_t before = lines().size();
        Reply r = send(c.request);
        EXPECT_EQ(r.status, c.status) << r.raw;
        EXPECT_EQ(r.body, c.body);
        EXPECT_THAT(r.raw, HasSubstr("Content-Type: " + c.contentType));
        EXPECT_THAT(r.raw, HasSubstr("Connection: close\r\n"));
        const auto logged = lines();
        if (c.logLine.empty()) {
            EXPECT_EQ(logged.size(), before);
        } else {
            ASSERT_EQ(logged.size(), before + 1);
            ASSERT_GT(logged.back().size(), 20u);
            EXPECT_EQ(logged.back().substr(20), c.logLine + "\n");
        }
    }
}

TEST_F(ResponderTest, AnswersOnlyTheTokenPathForTheValidatedHost) {
    EXPECT_EQ(responder_->Port(), 0) << "nothing listens before a challenge is presented";
    ASSERT_TRUE(present("alpha.example", "tok-123", "tok-123.thumb"));
    ASSERT_NE(port_, 0);
    expectAnswers();
    // The HEAD answer announces the length a GET would get.
    EXPECT_THAT(send("HEAD " + kTokenPath + " HTTP/1.1\r\nHost: x\r\n\r\n").raw,
                HasSubstr("Content-Length: 4\r\n"));
    cleanUp("tok-123");
    EXPECT_TRUE(refused()) << "closing stops the listener";
    EXPECT_EQ(responder_->Port(), 0);
}

// Two issuances present on one address: the second finds it in use while the first goes on.
// The first listener's port (chosen by the system) is the address of the second responder.
TEST_F(ResponderTest, SecondIssuanceFindsTheAddressInUseWhileTheFirstGoesOn) {
    ASSERT_TRUE(present("first.example", "tok-1", "tok-1.key"));
    ChallengeResponder second("127.0.0.1", std::to_string(port_));
    auto presented = asio::co_spawn(io_, second.Present("second.example", "tok-2", "tok-2.key"),
                                    asio::use_future)
                         .get();
    ASSERT_FALSE(presented);
    EXPECT_EQ(presented.error().message,
              "could not start HTTP server for challenge: listen tcp 127.0.0.1:" +
                  std::to_string(port_) + ": bind: address already in use");
    EXPECT_EQ(second.Port(), 0);
    // The second issuance cleans up what it never opened; the first listener stays.
    asio::co_spawn(io_, second.CleanUp("tok-2"), asio::use_future).get();
    cleanUp("tok-2");
    Reply r = send("GET /.well-known/acme-challenge/tok-1 HTTP/1.1\r\nHost: first.example\r\n\r\n");
    EXPECT_EQ(r.body, "tok-1.key");
    cleanUp("tok-1");
    EXPECT_TRUE(refused());
    // The next issuance opens a listener again.
    ASSERT_TRUE(present("second.example", "tok-2", "tok-2.key"));
    EXPECT_EQ(
        send("GET /.well-known/acme-challenge/tok-2 HTTP/1.1\r\nHost: second.example\r\n\r\n").body,
        "tok-2.key");
    cleanUp("tok-2");
}

// Presents racing for one address that another listener holds all fail, and leave it alone.
TEST_F(ResponderTest, ConcurrentPresentsOnAnAddressInUseAllFail) {
    ASSERT_TRUE(present("held.example", "tok-held", "tok-held.key"));
    ChallengeResponder contended("127.0.0.1", std::to_string(port_));
    constexpr int kIssuances = 8;
    std::vector<std::future<Result<void>>> results;
    for (int i = 0; i < kIssuances; ++i) {
        const std::string token = "tok-" + std::to_string(i);
        results.push_back(asio::co_spawn(
            io_, contended.Present("n" + std::to_string(i) + ".example", token, token + ".key"),
            asio::use_future));
    }
    for (int i = 0; i < kIssuances; ++i) {
        auto r = results[i].get();
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, HasSubstr("address already in use"));
    }
    for (int i = 0; i < kIssuances; ++i) {
        asio::co_spawn(io_, contended.CleanUp("tok-" + std::to_string(i)), asio::use_future).get();
    }
    EXPECT_EQ(
        send("GET /.well-known/acme-challenge/tok-held HTTP/1.1\r\nHost: held.example\r\n\r\n")
            .body,
        "tok-held.key");
    cleanUp("tok-held");
    EXPECT_TRUE(refused());
}

// Issuances for different names share the one listener: each is answered while the others are
// pending, a request never gets another name's key authorisation, and the listener stays open
// until the last challenge is cleaned up.
TEST_F(ResponderTest, ConcurrentChallengesShareTheListenerUntilTheLastCleanUp) {
    constexpr int kIssuances = 24;
    auto name = [](int i) { return "n" + std::to_string(i) + ".pages.example"; };
    auto token = [](int i) { return "tok-" + std::to_string(i); };
    std::vector<std::future<Result<void>>> presented;
    for (int i = 0; i < kIssuances; ++i) {
        presented.push_back(asio::co_spawn(
            io_, responder_->Present(name(i), token(i), token(i) + ".key"), asio::use_future));
    }
    for (auto& f : presented) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().message;
    }
    port_ = responder_->Port();
    ASSERT_NE(port_, 0);

    auto get = [&](int tokenOf, const std::string& host) {
        return send("GET /.well-known/acme-challenge/" + token(tokenOf) +
                    " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    };
    // Answered from several client threads at once.
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < kIssuances; ++i) {
        replies.push_back(std::async(std::launch::async, [&, i] { return get(i, name(i)); }));
    }
    for (int i = 0; i < kIssuances; ++i) {
        Reply r = replies[i].get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, token(i) + ".key") << name(i);
    }
    EXPECT_EQ(get(0, name(1)).body, "TEST") << "a token answers only its own name";

    for (int i = 0; i + 1 < kIssuances; ++i) cleanUp(token(i));
    EXPECT_EQ(get(0, name(0)).status, 404) << "a cleaned-up token is no longer served";
    EXPECT_EQ(get(kIssuances - 1, name(kIssuances - 1) + ":80").body,
              token(kIssuances - 1) + ".key");
    EXPECT_EQ(responder_->Port(), port_);
    cleanUp(token(kIssuances - 1));
    EXPECT_TRUE(refused()) << "the last clean-up closes the listener";
    EXPECT_EQ(responder_->Port(), 0);

    // The next challenge opens it again.
    ASSERT_TRUE(present(name(0), token(0), token(0) + ".key"));
    EXPECT_EQ(get(0, name(0)).body, token(0) + ".key");
    cleanUp(token(0));
}

// Issuances await the responder on strands of their own over the loop, as the ACME client runs
// them. Such a strand's executor is shared and counted: every Present and CleanUp must leave
// the count as it found it, or the strand is freed while its issuances still run on it (a
// fault the address sanitizer reports here; elsewhere it corrupts whatever takes the memory).
TEST_F(ResponderTest, IssuancesOnStrandsOfTheirOwnKeepTheirExecutors) {
    constexpr int kIssuances = 8;
    constexpr int kRounds = 4;
    std::vector<asio::any_io_executor> strands;
    for (int i = 0; i < kIssuances; ++i) {
        strands.push_back(asio::make_strand(asio::any_io_executor(io_.get_executor())));
    }
    auto issuance = [this](int i) -> asio::awaitable<Result<void>> {
        const std::string name = "n" + std::to_string(i) + ".pages.example";
        for (int round = 0; round < kRounds; ++round) {
            const std::string token = "tok-" + std::to_string(i) + "-" + std::to_string(round);
            auto presented = co_await responder_->Present(name, token, token + ".key");
            if (!presented) co_return presented;
            co_await responder_->CleanUp(token);
        }
        co_return Result<void>{};
    };
    std::vector<std::future<Result<void>>> done;
    for (int i = 0; i < kIssuances; ++i) {
        done.push_back(asio::co_spawn(strands[i], issuance(i), asio::use_future));
    }
    for (auto& f : done) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().message;
    }
    // Each strand is still whole: work posted to it runs there.
    auto onItsStrand = [](asio::any_io_executor strand) -> asio::awaitable<bool> {
        co_return (co_await asio::this_coro::executor) == strand;
    };
    for (auto& strand : strands) {
        EXPECT_TRUE(asio::co_spawn(strand, onItsStrand(strand), asio::use_future).get());
    }
    EXPECT_EQ(responder_->Port(), 0) << "the last clean-up closes the listener";
}

// Presents and clean-ups that race each other never find the address held by their own
// listener: a Present right after the last clean-up waits for the close and opens again.
TEST_F(ResponderTest, PresentRacingTheLastCleanUpSucceeds) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
        ASSERT_TRUE(present("a.example", a, a + ".key"));
        auto closing = asio::co_spawn(io_, responder_->CleanUp(a), asio::use_future);
        auto opening =
            asio::co_spawn(io_, responder_->Present("b.example", b, b + ".key"), asio::use_future);
        closing.get();
        auto r = opening.get();
        ASSERT_TRUE(r) << r.error().message;
        port_ = responder_->Port();
        EXPECT_EQ(
            send("GET /.well-known/acme-challenge/" + b + " HTTP/1.1\r\nHost: b.example\r\n\r\n")
                .body,
            b + ".key");
        cleanUp(b);
        EXPECT_EQ(responder_->Port(), 0);
    }
}

// Which pending challenge a request on a token gets: the name the Host begins with, the longest
// when several do.
TEST(PendingChallengesTable, MatchesTheTokenAndAHostPrefix) {
    auto table = MakeInProcessChallenges();
    table->Add("a.example", "t1", "t1.a");
    table->Add("a.example.org", "t1", "t1.aorg");
    table->Add("b.example", "t2", "t2.b");
    struct Case {
        std::string token, host;
        std::string domain, keyAuth;  // empty: no match
    };
    const std::vector<Case> cases = {
        {"t1", "a.example", "a.example", "t1.a"},
        {"t1", "a.example:5002", "a.example", "t1.a"},
        {"t1", "a.example.org", "a.example.org", "t1.aorg"},
        {"t1", "b.example", "", ""},
        {"t2", "b.example", "b.example", "t2.b"},
        {"t2", "a.example", "", ""},
        {"t3", "a.example", "", ""},
        {"t1", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token + " " + c.host);
        auto m = table->Find(c.token, c.host);
        ASSERT_EQ(m.has_value(), !c.domain.empty());
        if (m) {
            EXPECT_EQ(m->domain, c.domain);
            EXPECT_EQ(m->keyAuth, c.keyAuth);
        }
    }
    table->Remove("a.example.org", "t1");
    EXPECT_EQ(table->Find("t1", "a.example.org")->domain, "a.example");
    EXPECT_TRUE(table->HasToken("t1"));
    table->Remove("a.example", "t1");
    EXPECT_FALSE(table->HasToken("t1"));
    EXPECT_TRUE(table->HasToken("t2"));
}

TEST_F(ResponderTest, ClosingWithAClientStillConnectedDoesNotHang) {
    ASSERT_TRUE(present("alpha.example", "tok", "tok.key"));
    asio::io_context io;
    tcp::socket idle(io);
    idle.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    cleanUp("tok");
    EXPECT_TRUE(refused());
}

class ShortHeadLimit : public ResponderTest {
protected:
    void SetUp() override {
        limits_.requestHead = std::chrono::milliseconds(300);
        ResponderTest::SetUp();
    }
};

TEST_F(ShortHeadLimit, AClientThatSendsNoRequestIsClosedAfterTheHeadLimit) {
    ASSERT_TRUE(present("alpha.example", "tok", "tok.key"));
    for (std::string partial : {"", "GET /.well-known/acme-challenge/tok HT"}) {
        EXPECT_EQ(send(partial).raw, "");
    }
    cleanUp("tok");
}

// Where the listener opens: an empty host is every local address (IPv4 and IPv6), an IPv6
// literal is bracketed in the address, a name is resolved.
TEST(ResponderListenAddress, HostForms) {
    // Joined however the test ends, so a failed assertion reports instead of aborting.
    struct Loop {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread{[this] { io.run(); }};
        ~Loop() {
            work.reset();
            io.stop();  // as in ResponderTest::TearDown
            thread.join();
        }
    } loop;
    asio::io_context& io = loop.io;
    const bool haveV6 = [] {
        asio::io_context probe;
        boost::system::error_code ec;
        tcp::acceptor a(probe);
        a.open(tcp::v6(), ec);
        if (!ec) a.bind({asio::ip::address_v6::loopback(), 0}, ec);
        return !ec;
    }();
    struct Case {
        std::string host;
        std::vector<std::string> reachable;  // addresses a client can connect on
        bool needsV6;
    };
    const std::vector<Case> cases = {
        {"", {"127.0.0.1", "::1"}, true},
        {"127.0.0.1", {"127.0.0.1"}, false},
        {"::1", {"::1"}, true},
        {"localhost", {"127.0.0.1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("host \"" + c.host + "\"");
        if (c.needsV6 && !haveV6) continue;
        ChallengeResponder responder(c.host, "0");
        auto presented =
            asio::co_spawn(io, responder.Present(c.host, "t", "t.k"), asio::use_future).get();
        ASSERT_TRUE(presented) << presented.error().message;
        const unsigned short port = responder.Port();
        ASSERT_NE(port, 0);
        for (const std::string& address : c.reachable) {
            SCOPED_TRACE(address);
            asio::io_context client;
            tcp::socket s(client);
            boost::system::error_code ec;
            s.connect({asio::ip::make_address(address), port}, ec);
            EXPECT_FALSE(ec) << ec.message();
        }
        asio::co_spawn(io, responder.CleanUp("t"), asio::use_future).get();
    }
}

TEST(ResponderListenAddress, UnusablePortFailsThePresentation) {
    ChallengeResponder responder("127.0.0.1", "http-alt");
    auto presented = net::testing::RunAwaitable(responder.Present("a", "t", "t.k"));
    ASSERT_FALSE(presented);
    EXPECT_THAT(presented.error().message,
                ::testing::StartsWith("could not start HTTP server for challenge: listen tcp "
                                      "127.0.0.1:http-alt: "));
}

// The cluster's store of challenges, as the shared database holds them for every instance.
class FakeShared final : public SharedChallenges {
public:
    asio::awaitable<Result<void>> Publish(std::string domain, std::string token,
                                          std::string keyAuth) override {
        std::lock_guard lock(mutex);
        if (refuse) co_return Fail("the database is away");
        entries[{std::move(token), std::move(domain)}] = std::move(keyAuth);
        co_return Result<void>{};
    }
    asio::awaitable<void> Withdraw(std::string domain, std::string token) override {
        std::lock_guard lock(mutex);
        entries.erase({token, domain});
        co_return;
    }
    asio::awaitable<std::vector<PendingChallenges::Match>> Find(std::string token) override {
        std::lock_guard lock(mutex);
        asked.push_back(token);
        std::vector<PendingChallenges::Match> found;
        for (const auto& [key, keyAuth] : entries) {
            if (key.first == token) found.push_back({key.second, keyAuth});
        }
        co_return found;
    }

    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> entries;  // (token, name)
    std::vector<std::string> asked;                                      // tokens looked up
    bool refuse = false;
};

// An instance of a cluster: its responder listens all the time and shares its challenges.
class ClusterResponderTest : public ResponderTest {
protected:
    void SetUp() override {
        ResponderTest::SetUp();
        responder_ = std::make_unique<ChallengeResponder>("127.0.0.1", "0", nullptr, shared_);
        ASSERT_TRUE(responder_->ListenAlways(io_));
        port_ = responder_->Port();
        ASSERT_NE(port_, 0);
    }
    std::map<std::pair<std::string, std::string>, std::string> entries() {
        std::lock_guard lock(shared_->mutex);
        return shared_->entries;
    }

    std::shared_ptr<FakeShared> shared_ = std::make_shared<FakeShared>();
};

TEST_F(ClusterResponderTest, AnswersAChallengeThatAnotherInstancePresents) {
    shared_->entries[{"tok-123", "alpha.example"}] = "tok-123.thumb";
    expectAnswers();
    // A token of its own is answered without asking the store.
    ASSERT_TRUE(present("beta.example", "tok-own", "tok-own.key"));
    EXPECT_EQ(
        send("GET /.well-known/acme-challenge/tok-own HTTP/1.1\r\nHost: beta.example\r\n\r\n").body,
        "tok-own.key");
    std::lock_guard lock(shared_->mutex);
    EXPECT_THAT(shared_->asked, ::testing::Not(::testing::Contains("tok-own")));
    EXPECT_THAT(shared_->asked, ::testing::Contains("tok-123"));
}

TEST_F(ClusterResponderTest, PresentedChallengesAreSharedUntilCleanUpAndTheListenerStays) {
    ASSERT_TRUE(present("alpha.example", "tok-1", "tok-1.key"));
    // Shared by the time the authority may be told to validate.
    using Entries = std::map<std::pair<std::string, std::string>, std::string>;
    EXPECT_EQ(entries(), (Entries{{{"tok-1", "alpha.example"}, "tok-1.key"}}));
    cleanUp("tok-1");
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(refused()) << "another instance's challenge may still be validated here";
    EXPECT_EQ(responder_->Port(), port_);
    shared_->entries[{"tok-2", "beta.example"}] = "tok-2.key";
    EXPECT_EQ(
        send("GET /.well-known/acme-challenge/tok-2 HTTP/1.1\r\nHost: beta.example\r\n\r\n").body,
        "tok-2.key");
}

TEST_F(ClusterResponderTest, ChallengeTheStoreRefusesIsNotPresented) {
    shared_->refuse = true;
    auto presented = present("alpha.example", "tok-1", "tok-1.key");
    ASSERT_FALSE(presented);
    EXPECT_EQ(presented.error().message, "could not share the challenge: the database is away");
    // Not answered here either: a validation would find it on one instance in several.
    EXPECT_EQ(send("GET /.well-known/acme-challenge/tok-1 HTTP/1.1\r\nHost: alpha.example\r\n\r\n")
                  .status,
              404);
    cleanUp("tok-1");
    EXPECT_FALSE(refused());
}

}  // namespace
}  // namespace vesk::acme
