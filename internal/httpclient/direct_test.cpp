// What the client's own plain-HTTP connections add to the contract of Client::Send: keep-alive
// connections pooled per event loop, answers that must end exactly where they end, redirects
// that leave the plain path, and requests that end with their event loop.

#include "internal/httpclient/direct.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpclient/httpclient.hpp"
#include "internal/httpclient/testing/fake_server.hpp"
#include "internal/httpclient/testing/get_request.hpp"
#include "internal/httpclient/testing/scoped_env.hpp"
#include "internal/net/reclaim.hpp"
#include "internal/net/testing/run.hpp"

namespace vesk::httpclient {
namespace {

using net::testing::RunAwaitable;
using testing::FakeServer;
using testing::GetRequest;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScopedEnv;
using ::testing::StartsWith;

// Sends the requests one after the other from one coroutine, so that they share the event
// loop's connection pool.
std::vector<Result<Response>> sendInOneLoop(Client& client, std::vector<Request> requests) {
    return RunAwaitable([&]() -> asio::awaitable<std::vector<Result<Response>>> {
        std::vector<Result<Response>> outcomes;
        for (auto& request : requests) outcomes.push_back(co_await client.Send(request));
        co_return outcomes;
    }());
}

std::vector<RecordedRequest> requestsFor(const FakeServer& server, std::string_view target) {
    std::vector<RecordedRequest> found;
    for (auto& r : server.Requests()) {
        if (r.target == target) found.push_back(r);
    }
    return found;
}

class HttpClientDirect : public ::testing::Test {
protected:
    Client client{1, PlainHttp::OwnConnections};
};

// An answer ends exactly where it ends: the next request on the same event loop gets its own
// answer, on the same connection when that can carry it and on a new one otherwise.
TEST_F(HttpClientDirect, EachAnswerEndsWhereItShould) {
    const std::string big(1 << 20, 'x');
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n";
    auto raw = [](std::string bytes, bool close = false) {
        Reply reply;
        reply.raw = std::move(bytes);
        reply.close = close;
        return reply;
    };
    auto plain = [](std::string body, bool close = false) {
        Reply reply;
        reply.body = std::move(body);
        reply.close = close;
        return reply;
    };
    struct Case {
        std::string name;
        Reply first;  // the answer to the first request
        std::string method = "GET";
        size_t maxBodyBytes = 0;
        long wantStatus = 200;
        std::string wantBody;
        bool wantReuse = true;  // the second request goes on the first one's connection
    };
    const std::vector<Case> cases = {
        {.name = "kept alive", .first = plain("one"), .wantBody = "one"},
        // The server keeps these connections open: the client alone decides not to reuse.
        {.name = "Connection: close",
         .first = raw("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\none"),
         .wantBody = "one",
         .wantReuse = false},
        {.name = "HTTP/1.0",
         .first = raw("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\none"),
         .wantBody = "one",
         .wantReuse = false},
        {.name = "HTTP/1.0 with keep-alive",
         .first = raw("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\none"),
         .wantBody = "one"},
        // Closed without a word after a whole answer: the next request finds the pooled
        // connection dead and goes again on a new one.
        {.name = "closed by the server when idle",
         .first = plain("one", true),
         .wantBody = "one",
         .wantReuse = false},
        {.name = "no length: the body ends with the connection",
         .first = raw("HTTP/1.1 200 OK\r\n\r\none", true),
         .wantBody = "one",
         .wantReuse = false},
        {.name = "chunked", .first = raw(chunked), .wantBody = "hello world"},
        {.name = "interim answers before the final one",
         .first = raw("HTTP/1.1 100 Continue\r\n\r\n"
                      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                      "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\none"),
         .wantStatus = 201,
         .wantBody = "one"},
        {.name = "HEAD with a length and no body",
         .first = raw("HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n"),
         .method = "HEAD",
         .wantBody = ""},
        {.name = "304 with a length and no body",
         .first = raw("HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\nContent-Length: 42\r\n\r\n"),
         .wantStatus = 304,
         .wantBody = ""},
        {.name = "body cut by the limit",
         .first = plain(big),
         .maxBodyBytes = 10,
         .wantBody = big.substr(0, 10),
         .wantReuse = false},
        {.name = "chunked body cut by the limit",
         .first = raw(chunked),
         .maxBodyBytes = 7,
         .wantBody = "hello w",
         .wantReuse = false},
        {.name = "body exactly at the limit",
         .first = plain("one"),
         .maxBodyBytes = 3,
         .wantBody = "one"},
        {.name = "bytes beyond the answer",
         .first = raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
                      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"),
         .wantBody = "one",
         .wantReuse = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server([&](const RecordedRequest& r) {
            if (r.target == "/first") return c.first;
            Reply reply;
            reply.body = "answer to " + r.target;
            return reply;
        });
        Request first = GetRequest(server.Url() + "/first");
        first.method = c.method;
        first.maxBodyBytes = c.maxBodyBytes;
        auto outcomes = sendInOneLoop(client, {first, GetRequest(server.Url() + "/second")});

        ASSERT_TRUE(outcomes[0].has_value()) << outcomes[0].error().message;
        EXPECT_EQ(outcomes[0]->status, c.wantStatus);
        EXPECT_EQ(outcomes[0]->body, c.wantBody);
        // Only the final answer's fields are reported.
        EXPECT_EQ(outcomes[0]->Header("Link"), std::nullopt);
        ASSERT_TRUE(outcomes[1].has_value()) << outcomes[1].error().message;
        EXPECT_EQ(outcomes[1]->status, 200);
        EXPECT_EQ(outcomes[1]->body, "answer to /second");

        auto second = requestsFor(server, "/second");
        ASSERT_EQ(second.size(), 1u);  // a replaced connection does not send a request twice
        EXPECT_EQ(second[0].connection, c.wantReuse ? 1 : 2);
        EXPECT_EQ(server.Connections(), c.wantReuse ? 1 : 2);
    }
}

// Credentials stay with the origin (scheme, host and port) they were given for.
TEST_F(HttpClientDirect, RedirectToAnotherOriginDropsCredentials) {
    FakeServer other([](const RecordedRequest&) { return Reply{}; });
    std::string localhostUrl;  // this server under another host name; set before any request
    FakeServer server([&](const RecordedRequest& r) {
        Reply reply;
        reply.status = 302;
        if (r.target == "/to-same") {
            reply.headers = {{"Location", "/landing"}};
        } else if (r.target == "/to-port") {
            reply.headers = {{"Location", other.Url() + "/landing"}};
        } else if (r.target == "/to-host") {
            reply.headers = {{"Location", localhostUrl + "/landing"}};
        } else {
            reply.status = 200;
        }
        return reply;
    });
    localhostUrl = "http://localhost:" + std::to_string(server.Port());

    struct Case {
        std::string target;
        const FakeServer* landsOn;
        bool keepsCredentials;
    };
    for (const auto& c : {Case{"/to-same", &server, true}, Case{"/to-port", &other, false},
                          Case{"/to-host", &server, false}}) {
        SCOPED_TRACE(c.target);
        const size_t before = requestsFor(*c.landsOn, "/landing").size();
        Request request = GetRequest(server.Url() + c.target);
        request.headers = {
            {"Authorization", "Bearer secret"}, {"Cookie", "session=1"}, {"X-Other", "kept"}};
        auto outcome = RunAwaitable(client.Send(request));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(outcome->status, 200);
        auto landed = requestsFor(*c.landsOn, "/landing");
        ASSERT_EQ(landed.size(), before + 1);
        const auto& r = landed.back();
        EXPECT_EQ(r.Header("Authorization").has_value(), c.keepsCredentials);
        EXPECT_EQ(r.Header("Cookie").has_value(), c.keepsCredentials);
        EXPECT_EQ(r.Header("X-Other"), "kept");
    }
}

// A redirect to a target that the own connections do not serve continues through libcurl,
// within what is left of the request's time.
TEST_F(HttpClientDirect, RedirectsOffThePlainPathContinueThroughLibcurl) {
    const auto identity = testing::MakeTestIdentity();
    FakeServer tls(
        [](const RecordedRequest& r) {
            Reply reply;
            reply.body = "secret";
            if (r.target == "/slow") reply.delay = std::chrono::milliseconds(300);
            return reply;
        },
        identity);
    FakeServer proxy([](const RecordedRequest& r) {
        Reply reply;
        reply.body = "via proxy for " + r.target;
        return reply;
    });
    const std::string proxied = "http://forge.vesk-test.invalid:3000/x";
    FakeServer server([&](const RecordedRequest& r) {
        Reply reply;
        reply.status = 302;
        if (r.target == "/to-tls") {
            reply.headers = {{"Location", tls.Url() + "/landing"}};
        } else if (r.target == "/to-slow-tls") {
            reply.headers = {{"Location", tls.Url() + "/slow"}};
            reply.delay = std::chrono::milliseconds(100);
        } else if (r.target == "/to-proxied") {
            reply.headers = {{"Location", proxied}};
        }
        return reply;
    });
    ScopedEnv noProxy("no_proxy", "");
    ScopedEnv noProxyUpper("NO_PROXY", "");
    ScopedEnv httpProxy("http_proxy", proxy.Url());

    struct Case {
        std::string target;
        std::chrono::milliseconds timeout;
        std::string wantBody;  // empty: the request runs out of time
        std::string wantUrl;
    };
    const std::vector<Case> cases = {
        {"/to-tls", std::chrono::seconds(30), "secret", tls.Url() + "/landing"},
        {"/to-proxied", std::chrono::seconds(30), "via proxy for " + proxied, proxied},
        // 100 ms on the first hop and 300 ms on the second do not fit into 350 ms.
        {"/to-slow-tls", std::chrono::milliseconds(350), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Request request = GetRequest(server.Url() + c.target);
        request.caPem = identity.certificatePem;
        request.timeout = c.timeout;
        auto outcome = RunAwaitable(client.Send(request));
        if (c.wantBody.empty()) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().kind, Error::Kind::TimedOut);
            EXPECT_THAT(outcome.error().message, HasSubstr("imed out"));
            continue;
        }
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(outcome->status, 200);
        EXPECT_EQ(outcome->body, c.wantBody);
        EXPECT_EQ(outcome->effectiveUrl, c.wantUrl);
    }
}

// A direct request belongs to its event loop, not to the client: when the client is gone by
// the time a redirect sends the request on through libcurl, it fails instead of waiting for
// a transfer thread that no longer runs.
TEST(HttpClientDirectLifetime, RedirectAfterTheClientIsGoneFails) {
    const testing::RefusingPort elsewhere;
    FakeServer server([&](const RecordedRequest&) {
        Reply reply;
        reply.status = 302;
        reply.headers = {{"Location", "https" + elsewhere.Url().substr(4) + "/elsewhere"}};
        reply.delay = std::chrono::milliseconds(200);
        return reply;
    });
    asio::io_context io;
    std::optional<Result<Response>> result;
    {
        Client client{1, PlainHttp::OwnConnections};
        asio::co_spawn(io, client.Send(GetRequest(server.Url() + "/moved")),
                       [&](std::exception_ptr e, Result<Response> outcome) {
                           ASSERT_FALSE(e);
                           result = std::move(outcome);
                       });
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server.Requests().empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the request never arrived";
            io.run_for(std::chrono::milliseconds(5));
        }
    }
    io.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, Error::Kind::NoAnswer);
    EXPECT_THAT(result->error().message, HasSubstr("stopped"));
}

// The request line carries the target as the caller wrote it, as libcurl sends it too: no
// decoding, no squashing of dot segments, the query untouched, the fragment left out.
TEST_F(HttpClientDirect, RequestTargetGoesOutAsGiven) {
    FakeServer server([](const RecordedRequest&) { return Reply{}; });
    struct Case {
        std::string suffix;  // of the URL, after the authority
        std::string wantTarget;
    };
    const std::vector<Case> cases = {
        {"/a/%2E%2E/b", "/a/%2E%2E/b"},
        {"/a/./b/../c", "/a/./b/../c"},
        {"/%7Euser/x%20y%2Fz", "/%7Euser/x%20y%2Fz"},
        {"/p?q=1&r=%2F&s=a/b?c", "/p?q=1&r=%2F&s=a/b?c"},
        {"?x=1", "/?x=1"},
        {"", "/"},
        {"/x#part", "/x"},
    };
    Client libcurl(1, PlainHttp::Libcurl);
    for (Client* sender : {&client, &libcurl}) {
        SCOPED_TRACE(sender == &client ? "own connections" : "libcurl");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.suffix);
            auto outcome = RunAwaitable(sender->Send(GetRequest(server.Url() + c.suffix)));
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
            EXPECT_EQ(server.Requests().back().target, c.wantTarget);
        }
    }
}

// A field that would split the request's head is refused before anything goes out.
TEST_F(HttpClientDirect, FieldsThatCannotBeSentAreRefused) {
    FakeServer server([](const RecordedRequest&) { return Reply{}; });
    struct Case {
        std::string name;
        Header header;
        std::string userAgent;
    };
    const std::vector<Case> cases = {
        {"CR LF in a value", {"X-A", "a\r\nX-Injected: 1"}, ""},
        {"LF in a value", {"X-A", "a\nX-Injected: 1"}, ""},
        {"CR in a value", {"X-A", "a\rb"}, ""},
        {"NUL in a value", {"X-A", std::string("a\0b", 3)}, ""},
        {"CR LF in a name", {"X-A\r\nX-Injected", "1"}, ""},
        {"blank in a name", {"X A", "1"}, ""},
        {"CR LF in the user agent", {"X-A", "fine"}, "vesk\r\nX-Injected: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = GetRequest(server.Url() + "/x");
        request.headers = {c.header};
        request.userAgent = c.userAgent;
        auto outcome = RunAwaitable(client.Send(request));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, Error::Kind::NoAnswer);
        EXPECT_THAT(outcome.error().message, StartsWith("Get \"" + server.Url() + "/x\": "));
    }
    EXPECT_TRUE(server.Requests().empty());
}

// The time limit holds on a pooled connection too; a connection that ran out of time is
// neither retried on nor reused.
TEST_F(HttpClientDirect, TimeLimitOnAPooledConnection) {
    FakeServer server([](const RecordedRequest& r) {
        Reply reply;
        if (r.target == "/stall-headers") {
            reply.hang = true;
        } else if (r.target == "/stall-body") {
            reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
        } else if (r.target == "/slow-redirect") {
            reply.status = 302;
            reply.headers = {{"Location", "/slow"}};
            reply.delay = std::chrono::milliseconds(150);
        } else if (r.target == "/slow") {
            reply.delay = std::chrono::milliseconds(150);
        }
        reply.body = "answer to " + r.target;
        return reply;
    });
    struct Case {
        std::string target;
        Error::Kind kind;
        long status;
    };
    const std::vector<Case> cases = {
        {"/stall-headers", Error::Kind::TimedOut, 0},
        {"/stall-body", Error::Kind::BodyTimedOut, 200},
        // The limit covers every hop, not each one.
        {"/slow-redirect", Error::Kind::TimedOut, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const int connectionsBefore = server.Connections();
        Request limited = GetRequest(server.Url() + c.target);
        limited.timeout = std::chrono::milliseconds(250);
        auto outcomes = sendInOneLoop(client, {GetRequest(server.Url() + "/warm"), limited,
                                               GetRequest(server.Url() + "/after")});

        ASSERT_TRUE(outcomes[0].has_value()) << outcomes[0].error().message;
        ASSERT_FALSE(outcomes[1].has_value());
        EXPECT_EQ(outcomes[1].error().kind, c.kind);
        EXPECT_EQ(outcomes[1].error().status, c.status);
        EXPECT_THAT(outcomes[1].error().message, HasSubstr("imed out"));
        ASSERT_TRUE(outcomes[2].has_value()) << outcomes[2].error().message;
        EXPECT_EQ(outcomes[2]->body, "answer to /after");

        auto limitedRequests = requestsFor(server, c.target);
        ASSERT_FALSE(limitedRequests.empty());
        EXPECT_EQ(limitedRequests.back().connection, connectionsBefore + 1);  // the pooled one
        EXPECT_EQ(requestsFor(server, "/after").back().connection, connectionsBefore + 2);
        EXPECT_EQ(server.Connections(), connectionsBefore + 2);
    }
    EXPECT_EQ(requestsFor(server, "/stall-headers").size(), 1u);
    EXPECT_EQ(requestsFor(server, "/stall-body").size(), 1u);
}

// Requests over the own connections belong to their event loop: destroyed with requests in
// every state (idle connection in the pool, waiting for the head with and without a time
// limit, in the body), the loop takes them along without completing them, and other loops go
// on. The address sanitizer checks that nothing is left behind.
TEST_F(HttpClientDirect, EventLoopDestroyedWithRequestsPending) {
    FakeServer server([](const RecordedRequest& r) {
        Reply reply;
        if (r.target.starts_with("/hang")) {
            reply.hang = true;
        } else if (r.target == "/stall-body") {
            reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
        }
        reply.body = "answer to " + r.target;
        return reply;
    });
    int warm = 0;  // "/warm" requests that succeeded
    bool pendingEnded = false;
    {
        asio::io_context io;
        auto sendWarm = [&] {
            asio::co_spawn(io, client.Send(GetRequest(server.Url() + "/warm")),
                           [&](std::exception_ptr, Result<Response> outcome) {
                               if (outcome && outcome->body == "answer to /warm") ++warm;
                           });
        };
        sendWarm();
        while (warm < 1) io.run_one();
        io.restart();  // the loop stopped when it ran out of work
        Request limited = GetRequest(server.Url() + "/hang-limited");
        limited.timeout = std::chrono::seconds(60);
        for (const Request& request : {GetRequest(server.Url() + "/hang"), limited,
                                       GetRequest(server.Url() + "/stall-body")}) {
            asio::co_spawn(io, client.Send(request),
                           [&](std::exception_ptr, Result<Response>) { pendingEnded = true; });
        }
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server.Requests().size() < 4) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp)
                << "the four requests never arrived";
            io.run_for(std::chrono::milliseconds(5));
        }
        // Leaves an idle connection in the pool.
        sendWarm();
        while (warm < 2) io.run_one();
    }
    EXPECT_FALSE(pendingEnded);
    auto outcome = RunAwaitable(client.Send(GetRequest(server.Url() + "/next")));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->body, "answer to /next");
}

// Polls `condition` on the awaiting coroutine's loop, which keeps running meanwhile; false when
// it did not come true within a generous deadline.
asio::awaitable<bool> eventually(std::function<bool()> condition) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

// Reads a body to its end.
asio::awaitable<void> drain(BodyReader& body) {
    for (;;) {
        auto piece = co_await body.Next();
        if (!piece || piece->empty()) co_return;
    }
}

class HttpClientPoolLimits : public ::testing::Test {
protected:
    FakeServer server{[](const RecordedRequest& r) {
        Reply reply;
        reply.body = "body of " + r.target;
        return reply;
    }};

    Request get(std::string target, std::chrono::milliseconds headTimeout = {}) {
        Request request = GetRequest(server.Url() + target);
        request.headTimeout = headTimeout;
        return request;
    }

    std::vector<std::string> targetsSeen() const {
        std::vector<std::string> targets;
        for (auto& r : server.Requests()) targets.push_back(r.target);
        return targets;
    }
};

// With the one connection allowed in use, the next requests wait and go, in the order they came,
// once it is given back: over the same connection when its answer was read whole, over a new one
// in its place when it was dropped half-way.
TEST_F(HttpClientPoolLimits, RequestsBeyondTheOpenCapWaitInTurn) {
    struct Case {
        const char* title;
        bool readWhole;
        int connections;
    } cases[] = {{"answer read whole", true, 1}, {"answer dropped", false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        FakeServer big([](const RecordedRequest& r) {
            Reply reply;
            reply.body = r.target == "/held" ? std::string(4 << 20, 'h') : "body of " + r.target;
            return reply;
        });
        Client client(1, PlainHttp::OwnConnections, {.open = 1, .idle = 4});
        std::vector<std::string> finished;
        size_t seenWhileHeld = 0;
        RunAwaitable([&]() -> asio::awaitable<bool> {
            auto held = co_await client.Open(GetRequest(big.Url() + "/held"));
            EXPECT_TRUE(held);
            if (!held) co_return false;
            const auto executor = co_await asio::this_coro::executor;
            for (const char* target : {"/a", "/b", "/c"}) {
                asio::co_spawn(
                    executor,
                    [&, target]() -> asio::awaitable<void> {
                        auto outcome = co_await client.Send(GetRequest(big.Url() + target));
                        EXPECT_TRUE(outcome && outcome->body == std::string("body of ") + target)
                            << target;
                        finished.push_back(target);
                    },
                    asio::detached);
            }
            // Each has started and reached the wait for a connection.
            co_await asio::post(executor, asio::use_awaitable);
            seenWhileHeld = big.Requests().size();
            EXPECT_TRUE(finished.empty());
            if (c.readWhole) co_await drain(*held->body);
            held->body.reset();
            co_return true;
        }());
        EXPECT_EQ(seenWhileHeld, 1u);
        EXPECT_EQ(finished, (std::vector<std::string>{"/a", "/b", "/c"}));
        std::vector<std::string> targets;
        for (auto& r : big.Requests()) targets.push_back(r.target);
        EXPECT_EQ(targets, (std::vector<std::string>{"/held", "/a", "/b", "/c"}));
        EXPECT_EQ(big.Connections(), c.connections);
    }
}

// A request that cannot get a connection before its head limit fails as if the head had not
// come, and leaves the line without taking the connection given back after it.
TEST_F(HttpClientPoolLimits, AWaiterWhoseHeadLimitPassesFailsWithTheHeadTimeOut) {
    Client client(1, PlainHttp::OwnConnections, {.open = 1, .idle = 4});
    RunAwaitable([&]() -> asio::awaitable<bool> {
        auto held = co_await client.Open(get("/held"));
        EXPECT_TRUE(held);
        if (!held) co_return false;
        auto late = co_await client.Send(get("/late", std::chrono::milliseconds(50)));
        EXPECT_FALSE(late);
        if (!late) {
            EXPECT_EQ(late.error().kind, Error::Kind::TimedOut);
            EXPECT_THAT(late.error().message, HasSubstr("Operation timed out after"));
        }
        co_await drain(*held->body);
        held->body.reset();
        auto next = co_await client.Send(get("/next", std::chrono::seconds(30)));
        EXPECT_TRUE(next && next->body == "body of /next");
        co_return true;
    }());
    EXPECT_EQ(targetsSeen(), (std::vector<std::string>{"/held", "/next"}));
    EXPECT_EQ(server.Connections(), 1);
}

// Connections given back beyond the idle cap are closed; those kept are closed after the idle
// time, or when the loop is asked for spare descriptors: the server sees each close.
TEST_F(HttpClientPoolLimits, IdleConnectionsAreCappedAndClosedWhenTimeOrDescriptorsRunOut) {
    struct Case {
        const char* title;
        std::chrono::milliseconds idleTimeout;
        bool reclaim;
    } cases[] = {{"idle time", std::chrono::milliseconds(100), false},
                 {"descriptors reclaimed", std::chrono::minutes(10), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        FakeServer fresh([](const RecordedRequest&) { return Reply{.body = "ok"}; });
        Client client(1, PlainHttp::OwnConnections,
                      {.open = 8, .idle = 2, .idleTimeout = c.idleTimeout});
        RunAwaitable([&]() -> asio::awaitable<bool> {
            const auto executor = co_await asio::this_coro::executor;
            int done = 0;
            // Started together, so that each opens a connection of its own.
            for (int i = 0; i < 5; ++i) {
                asio::co_spawn(
                    executor,
                    [&]() -> asio::awaitable<void> {
                        auto outcome = co_await client.Send(GetRequest(fresh.Url() + "/x"));
                        EXPECT_TRUE(outcome);
                        ++done;
                    },
                    asio::detached);
            }
            EXPECT_TRUE(co_await eventually([&] { return done == 5; }));
            EXPECT_EQ(fresh.Connections(), 5);
            EXPECT_TRUE(co_await eventually([&] { return fresh.OpenConnections() == 2; }))
                << fresh.OpenConnections();
            if (c.reclaim) {
                EXPECT_EQ(net::ReclaimSpareDescriptors(
                              *executor.target<asio::io_context::executor_type>()),
                          2u);
            }
            EXPECT_TRUE(co_await eventually([&] { return fresh.OpenConnections() == 0; }));
            auto again = co_await client.Send(GetRequest(fresh.Url() + "/again"));
            EXPECT_TRUE(again);
            co_return true;
        }());
        EXPECT_EQ(fresh.Connections(), 6);
    }
}

// Holds every descriptor the process may still open, under a soft limit lowered to a little
// above those open now; gives them back and restores the limit when it ends.
class FullDescriptorTable {
public:
    FullDescriptorTable() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 32;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~FullDescriptorTable() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    FullDescriptorTable(const FullDescriptorTable&) = delete;
    FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

    // Whether opening another descriptor fails for want of room.
    static bool Full() {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd < 0 && errno == EMFILE;
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

// A new connection that finds the descriptor table full takes the room of the loop's idle
// connections to another origin and goes on; with nothing to give back it fails, naming the
// shortage.
TEST(HttpClientDescriptors, AConnectionWithTheTableFullTakesTheRoomOfIdleOnes) {
    struct Case {
        const char* title;
        int idleElsewhere;  // idle connections to another origin kept by the loop
        bool served;
    } cases[] = {{"idle connections to give back", 2, true}, {"nothing to give back", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto answer = [](const RecordedRequest& r) { return Reply{.body = "body of " + r.target}; };
        FakeServer elsewhere(answer);
        FakeServer target(answer);
        Client client(1, PlainHttp::OwnConnections, {.open = 8, .idle = 8});
        RunAwaitable([&]() -> asio::awaitable<bool> {
            const auto executor = co_await asio::this_coro::executor;
            int done = 0;
            // Started together, so that each opens a connection of its own.
            for (int i = 0; i < c.idleElsewhere; ++i) {
                asio::co_spawn(
                    executor,
                    [&]() -> asio::awaitable<void> {
                        auto outcome = co_await client.Send(GetRequest(elsewhere.Url() + "/x"));
                        EXPECT_TRUE(outcome);
                        ++done;
                    },
                    asio::detached);
            }
            EXPECT_TRUE(co_await eventually([&] { return done == c.idleElsewhere; }));
            EXPECT_EQ(elsewhere.OpenConnections(), c.idleElsewhere);
            {
                FullDescriptorTable full;
                EXPECT_TRUE(FullDescriptorTable::Full());
                auto outcome = co_await client.Send(GetRequest(target.Url() + "/page"));
                if (c.served) {
                    EXPECT_TRUE(outcome && outcome->body == "body of /page");
                } else {
                    EXPECT_FALSE(outcome);
                    if (!outcome) {
                        EXPECT_EQ(outcome.error().kind, Error::Kind::NoAnswer);
                        EXPECT_THAT(
                            outcome.error().message,
                            HasSubstr("Failed to connect to 127.0.0.1 port " +
                                      std::to_string(target.Port()) + ": Too many open files"));
                    }
                }
            }
            // The idle connections were given up, not kept beside the new one.
            EXPECT_TRUE(co_await eventually([&] { return elsewhere.OpenConnections() == 0; }));
            co_return true;
        }());
        EXPECT_EQ(target.Connections(), c.served ? 1 : 0);
    }
}

}  // namespace
}  // namespace vesk::httpclient
