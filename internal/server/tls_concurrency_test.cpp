// The issuance marks and handshakes that wait for an issuance, under concurrency (also run under
// the thread sanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "internal/log/testing/log_capture.hpp"
#include "internal/server/testing/fakes.hpp"
#include "internal/server/testing/tls_client.hpp"
#include "internal/server/tls.hpp"

namespace vesk::server {
namespace {

using certificates::CertificateWrapper;
using testing::ClientOptions;
using testing::Connect;
using testing::FakePeers;
using testing::HttpsServer;
using testing::MakeRecord;

// Eight threads fight over three names, 5000 tries each. Each holder counts itself in and out of
// the name's counter, so two holders at once would show as an overlap.
TEST(Marks, OneHolderPerNameAtATime) {
    constexpr int kThreads = 8;
    constexpr int kNames = 3;
    std::array<std::atomic<int>, kNames> holders{};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                // Shifting by the thread's number spreads the start: thread 4 at i = 5 works on (5
                // + 4) % 3 = 0, the name thread 0 began with.
                int n = (i + t) % kNames;
                std::string name = "mark" + std::to_string(n) + ".pages.example";
                // True means another thread holds the mark. Going on to unlockDomain from here
                // would release that thread's mark, so the try is given up.
                if (lockIfUnlockedDomain(name)) continue;
                ++taken;
                // fetch_add answers the count before the addition, so anything but 0 means a
                // second holder. The count must go down before unlockDomain, or the next holder
                // could still see 1 and report a false overlap.
                if (holders[n].fetch_add(1) != 0) ++overlaps;
                holders[n].fetch_sub(1);
                unlockDomain(name);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps, 0);
    // Without this the test would also pass if no thread ever got a mark.
    EXPECT_GT(taken, 0);
    unlockDomain("never-marked.pages.example");  // releasing an unmarked name does nothing
    EXPECT_FALSE(lockIfUnlockedDomain("never-marked.pages.example"));
    unlockDomain("never-marked.pages.example");
}

// A running HTTPS server over an in-memory store and fake peers. The server is declared last and
// so destroyed first, while the store and the peers still exist.
struct Listening {
    FakePeers peers;
    certificates::CertificatesCachePtr cache;
    std::optional<HttpsServer> server;

    Listening(std::vector<CertificateWrapper> records, unsigned loops,
              const limits::Limits& limits = {}) {
        certificates::CertificateMap map;
        for (auto& r : records) map[r.Domain] = std::make_shared<const CertificateWrapper>(r);
        // The fallback's common name is "pages.example", which is how the tests tell it from an
        // issued certificate. The write function accepts everything, so storing an issued record
        // does not fail here.
        cache = std::make_shared<certificates::CertificatesCache>(
            std::make_shared<const CertificateWrapper>(
                MakeRecord("pages.example", std::chrono::hours(1))),
            std::move(map),
            [](const std::string&, std::string_view) -> Result<void> { return {}; });
        auto selection = std::make_shared<const CertificateSelection>(
            "pages.example", "certs.json", cache, nullptr, peers.Peers());
        auto tls = MakeTlsConfig(selection);
        if (!tls) throw std::runtime_error(tls.error().message);
        server.emplace(
            *tls,
            [](const net::Request&, net::Response& response) -> asio::awaitable<void> {
                response.body = net::Body::Of("ok");
                co_return;
            },
            loops, limits);
    }
    // Connect blocks until the handshake ends, so each client gets a thread of its own. The name
    // is captured by value because the parameter is gone before that thread reads it.
    std::future<testing::Handshake> HandshakeLater(std::string name) {
        return std::async(std::launch::async, [this, name] {
            ClientOptions o;
            o.serverName = name;
            return Connect(server->Port(), o);
        });
    }
};

TEST(WaitingHandshakes, SimultaneousFirstHandshakesGiveOneOrderAndTheFallback) {
    Listening s({}, 2);
    // Must be set before the first handshake: an order then stays open until Release, which keeps
    // the name marked meanwhile.
    s.peers.hold = true;
    auto first = s.HandshakeLater("new.pages.example");
    s.peers.WaitForOrders(1);
    // While the first waits for its certificate, the second gets the fallback at once.
    auto second = s.HandshakeLater("new.pages.example").get();
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.subjectCn, "pages.example");
    s.peers.Release();
    auto got = first.get();
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.subjectCn, "new.pages.example");
    // Two handshakes, one order: the second found the name marked and did not start its own.
    EXPECT_EQ(s.peers.Orders(), 1);
}

TEST(WaitingHandshakes, StalledPeersAreClosedQuietlyButObtainingACertificateIsNotTheirs) {
    limits::Limits limits;
    // Short enough to pass several times during the test, so that the held handshake would be cut
    // off if the limit also ran while it waits for its order.
    limits.tlsHandshake = std::chrono::milliseconds(300);
    log::testing::LogCapture logs;
    Listening s({}, 1, limits);
    s.peers.hold = true;
    auto waiting = s.HandshakeLater("new.pages.example");
    s.peers.WaitForOrders(1);
    // Peers that send nothing, or a record header and then nothing, started after the
    // issuance: once they are closed, the held handshake has waited past the limit.
    for (std::string_view sent :
         {std::string_view(), std::string_view("\x16\x03\x01\x01\x00", 5)}) {
        // The five bytes are a record header: type 0x16 (handshake), version 3.1, length 0x0100.
        // The server is promised 256 bytes that do not come.
        int fd = testing::ConnectTcp(s.server->Port());
        ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
        char byte;
        // 0 is an orderly close. An alert would give 1 byte, a reset -1.
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed without a word
        ::close(fd);
    }
    s.peers.Release();
    auto got = waiting.get();
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.subjectCn, "new.pages.example");
    EXPECT_FALSE(logs.Contains("TLS handshake error")) << logs.Text();
}

TEST(WaitingHandshakes, RenewalMeanwhileGetsTheDueRecord) {
    // A negative lifetime makes a record that fell due an hour ago, so the first handshake starts
    // a renewal.
    CertificateWrapper due = MakeRecord("old.pages.example", -std::chrono::hours(1));
    Listening s({due}, 2);
    s.peers.hold = true;
    auto renewing = s.HandshakeLater("old.pages.example");
    s.peers.WaitForOrders(1);
    auto meanwhile = s.HandshakeLater("old.pages.example").get();
    ASSERT_TRUE(meanwhile.ok);
    // The name has a record, if a due one, so a handshake that finds the mark taken gets that
    // record and not the fallback.
    EXPECT_EQ(meanwhile.subjectCn, "old.pages.example");
    s.peers.Release();
    auto renewed = renewing.get();
    ASSERT_TRUE(renewed.ok);
    // Old and new certificate carry the same common name; only the fingerprint tells them apart.
    EXPECT_NE(renewed.fingerprint, meanwhile.fingerprint);
    // The renewed record is what the next handshake gets, without another order.
    EXPECT_EQ(s.HandshakeLater("old.pages.example").get().fingerprint, renewed.fingerprint);
    EXPECT_EQ(s.peers.Orders(), 1);
}

TEST(WaitingHandshakes, AWaitingHandshakeHoldsNoThread) {
    // One event loop: a handshake that waits for an issuance must leave it free for the rest.
    Listening s({MakeRecord("ready.pages.example", std::chrono::hours(24))}, 1);
    s.peers.hold = true;
    std::vector<std::future<testing::Handshake>> waiting;
    // Twenty different names, since handshakes for one name would share a single order.
    for (int i = 0; i < 20; ++i) {
        waiting.push_back(s.HandshakeLater("slow" + std::to_string(i) + ".pages.example"));
    }
    // Reached only if all twenty orders are open at once. A wait that blocked the single loop
    // would stop the count at 1.
    s.peers.WaitForOrders(20);
    for (int i = 0; i < 5; ++i) {
        auto ready = Connect(s.server->Port(), testing::WithName("ready.pages.example"));
        ASSERT_TRUE(ready.ok);
        EXPECT_EQ(ready.subjectCn, "ready.pages.example");
        EXPECT_EQ(ready.Exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "ok").substr(0, 15),
                  "HTTP/1.1 200 OK");
    }
    s.peers.Release();
    for (int i = 0; i < 20; ++i) {
        auto got = waiting[i].get();
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.subjectCn, "slow" + std::to_string(i) + ".pages.example");
    }
}

TEST(WaitingHandshakes, AStoreWriteFinishingAfterItsLoopIsGoneIsDropped) {
    // The issued record's file write outlasts the loop whose handshake waits for it: the write's
    // completion must not reach the destroyed loop.
    std::promise<void> writing;
    // Shared, because the write function must be copyable to fit its std::function, and a plain
    // std::future is not.
    std::promise<void> release;
    auto released = release.get_future().share();
    FakePeers peers;
    auto cache = std::make_shared<certificates::CertificatesCache>(
        std::make_shared<const CertificateWrapper>(
            MakeRecord("pages.example", std::chrono::hours(1))),
        certificates::CertificateMap{},
        [&writing, released](const std::string&, std::string_view) -> Result<void> {
            // A promise can be set only once, so this also relies on there being a single write.
            writing.set_value();
            released.wait();
            return {};
        });
    auto selection = std::make_shared<const CertificateSelection>("pages.example", "certs.json",
                                                                  cache, nullptr, peers.Peers());
    bool completed = false;
    {
        // The inner scope ends the loop, and the suspended coroutine with it, before the write is
        // let go.
        asio::io_context io;
        asio::co_spawn(
            io, selection->Select("new.pages.example"),
            [&](std::exception_ptr, certificates::TlsCertificatePtr) { completed = true; });
        std::thread loop([&] { io.run(); });
        // Stopping is right only once the write has begun; earlier, the coroutine might not have
        // reached the store at all.
        writing.get_future().wait();
        io.stop();
        loop.join();
    }
    // From here the writer finishes, with its result addressed to a loop that no longer exists.
    release.set_value();
    // The store's destruction waits for its writer, and so for the write's completion.
    selection.reset();
    // The selection shares ownership of the store, so both pointers must go before the store is
    // destroyed.
    cache.reset();
    EXPECT_FALSE(completed);
    EXPECT_EQ(peers.Orders(), 1);
}

}  // namespace
}  // namespace vesk::server
