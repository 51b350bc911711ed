// The c-ares backend against a small DNS server of the test's own on a loopback port: answers
// come back to the right coroutine, on its own executor, however many threads ask at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/dns/resolver.hpp"

namespace vesk::dns {
namespace {

// The answer to query `q`: for A one address record owned by the name as asked, for TXT one
// record of the character-strings "repo=" and the first label, for AAAA and CNAME no data.
// Names whose first label is "servfail" get SERVFAIL.
std::vector<unsigned char> answerTo(std::vector<unsigned char> q) {
    size_t end = 12;
    std::string firstLabel(q.begin() + 13, q.begin() + 13 + q[12]);
    while (end < q.size() && q[end] != 0) end += 1 + q[end];
    end += 5;  // the root label, type and class
    int type = (q[end - 4] << 8) | q[end - 3];
    std::vector<unsigned char> reply(q.begin(), q.begin() + end);
    int rcode = firstLabel == "servfail" ? 2 : 0;
    reply[2] = 0x81;  // response, recursion desired
    reply[3] = static_cast<unsigned char>(0x80 | rcode);
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    std::vector<unsigned char> rdata;
    if (rcode == 0 && type == 1) {
        rdata = {127, 0, 0, 1};
    } else if (rcode == 0 && type == 16) {
        rdata.push_back(5);
        for (char c : std::string("repo=")) rdata.push_back(c);
        rdata.push_back(static_cast<unsigned char>(firstLabel.size()));
        rdata.insert(rdata.end(), firstLabel.begin(), firstLabel.end());
    }
    if (!rdata.empty()) {
        reply[7] = 1;
        // Owner: a pointer to the question name; class IN, TTL 0.
        unsigned char head[] = {0xc0, 12, 0, static_cast<unsigned char>(type),        0, 1, 0, 0,
                                0,    0,  0, static_cast<unsigned char>(rdata.size())};
        reply.insert(reply.end(), std::begin(head), std::end(head));
        reply.insert(reply.end(), rdata.begin(), rdata.end());
    }
    return reply;
}

// A UDP socket on a loopback port of the system's choice.
class UdpPort {
public:
    UdpPort() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int buffer = 1 << 20;  // room for every query in flight at once
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "bind: " << strerror(errno);
        }
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~UdpPort() { close(fd_); }
    UdpPort(const UdpPort&) = delete;
    UdpPort& operator=(const UdpPort&) = delete;

    int Fd() const { return fd_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// One query as it came in, with the address to answer.
struct Datagram {
    std::vector<unsigned char> bytes;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
};

void answer(const UdpPort& port, const Datagram& query) {
    std::vector<unsigned char> reply = answerTo(query.bytes);
    sendto(port.Fd(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&query.peer),
           query.peerLength);
}

// Answers every query at once, from a thread of its own.
class TestDnsServer {
public:
    TestDnsServer() : thread_([this](std::stop_token stop) { serve(stop); }) {}
    ~TestDnsServer() {
        thread_.request_stop();
        thread_.join();
    }
    std::string Address() const { return port_.Address(); }

private:
    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{port_.Fd(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            Datagram query;
            query.bytes.resize(4096);
            ssize_t n = recvfrom(port_.Fd(), query.bytes.data(), query.bytes.size(), 0,
                                 reinterpret_cast<sockaddr*>(&query.peer), &query.peerLength);
            if (n < 17) continue;
            query.bytes.resize(static_cast<size_t>(n));
            answer(port_, query);
        }
    }

    UdpPort port_;
    std::jthread thread_;  // last: stopped before the socket closes
};

// Answers only when the test says so.
class HeldDnsServer {
public:
    std::string Address() const { return port_.Address(); }
    // Waits for the next query.
    Datagram Receive() {
        Datagram query;
        query.bytes.resize(4096);
        ssize_t n = recvfrom(port_.Fd(), query.bytes.data(), query.bytes.size(), 0,
                             reinterpret_cast<sockaddr*>(&query.peer), &query.peerLength);
        query.bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return query;
    }
    void Answer(const Datagram& query) { answer(port_, query); }

private:
    UdpPort port_;
};

// The c-ares backend with DNS as the only source, whatever this machine's nsswitch.conf says.
class DnsOnly : public Backend {
public:
    explicit DnsOnly(Backend& inner) : inner_(inner), config_(inner.Config()) {
        config_.hostsOrder = "b";
    }
    const ResolverConfig& Config() const override { return config_; }
    asio::awaitable<std::vector<Answer>> Query(std::string name,
                                               std::vector<QueryType> types) override {
        return inner_.Query(std::move(name), std::move(types));
    }
    asio::awaitable<std::optional<std::string>> HostsLookup(std::string name) override {
        return inner_.HostsLookup(std::move(name));
    }

private:
    Backend& inner_;
    ResolverConfig config_;
};

using Strand = asio::strand<asio::thread_pool::executor_type>;

struct LookupOutcome {
    std::string canonical;
    std::string text;
    bool stayedOnExecutor = true;
};

asio::awaitable<LookupOutcome> lookupBoth(Backend& backend, Strand strand, int i) {
    LookupOutcome out;
    std::string host = "Host-" + std::to_string(i) + ".test.";
    Result<std::string> canonical = co_await ResolveCanonicalName(backend, host);
    out.stayedOnExecutor = strand.running_in_this_thread();
    out.canonical = canonical ? *canonical : canonical.error().message;
    Result<std::vector<std::string>> texts =
        co_await ResolveTexts(backend, "t" + std::to_string(i) + ".test.");
    out.stayedOnExecutor = out.stayedOnExecutor && strand.running_in_this_thread();
    if (!texts) {
        out.text = texts.error().message;
    } else if (texts->size() == 1) {
        out.text = texts->front();
    } else {
        out.text = "texts: " + std::to_string(texts->size());
    }
    co_return out;
}

TEST(AresBackend, ConcurrentLookupsResumeOnTheirOwnExecutors) {
    TestDnsServer server;
    DnsOnly backend(StartAresBackend(server.Address()));
    asio::thread_pool pool(8);
    // Few enough that no datagram is dropped by a full socket buffer (a drop costs a retry
    // after the configured time-out, not a failure, but makes the run slow).
    constexpr int kLookups = 64;
    std::vector<std::future<LookupOutcome>> futures;
    for (int i = 0; i < kLookups; i++) {
        Strand strand = asio::make_strand(pool.get_executor());
        futures.push_back(asio::co_spawn(strand, lookupBoth(backend, strand, i), asio::use_future));
    }
    for (int i = 0; i < kLookups; i++) {
        SCOPED_TRACE(i);
        LookupOutcome out = futures[i].get();
        EXPECT_EQ(out.canonical, "Host-" + std::to_string(i) + ".test.");
        EXPECT_EQ(out.text, "repo=t" + std::to_string(i));
        EXPECT_TRUE(out.stayedOnExecutor);
    }
    pool.join();
}

TEST(AresBackend, ServerFailureNamesTheServer) {
    TestDnsServer server;
    DnsOnly backend(StartAresBackend(server.Address()));
    asio::thread_pool pool(1);
    auto canonical =
        asio::co_spawn(pool, ResolveCanonicalName(backend, "servfail.test."), asio::use_future)
            .get();
    ASSERT_FALSE(canonical.has_value());
    EXPECT_EQ(canonical.error().message,
              "lookup servfail.test. on " + server.Address() + ": server misbehaving");
    pool.join();
}

TEST(AresBackend, AnAnswerArrivingAfterItsLoopIsGoneIsDropped) {
    HeldDnsServer server;
    DnsOnly backend(StartAresBackend(server.Address()));
    bool completed = false;
    Datagram first;
    {
        asio::io_context io;
        asio::co_spawn(io, backend.Query("gone.test.", {QueryType::A}),
                       [&](std::exception_ptr, std::vector<Answer>) { completed = true; });
        io.poll();  // sends the query
        first = server.Receive();
        ASSERT_GE(first.bytes.size(), 17u);
    }
    server.Answer(first);

    // The answer to a later query on the same socket is read after the first one.
    asio::io_context io;
    auto later = asio::co_spawn(io, backend.Query("later.test.", {QueryType::A}), asio::use_future);
    std::thread loop([&] { io.run(); });
    server.Answer(server.Receive());
    std::vector<Answer> answers = later.get();
    loop.join();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].outcome, Outcome::Answered);
    EXPECT_FALSE(completed);
}

}  // namespace
}  // namespace vesk::dns
