/*
 * Loads a loopback server running four loops from many client threads at once and checks that no
 * client gets another's answer. Client threads build a distinct host and path, so a mixed-up reply
 * shows as a wrong body. They only add to an atomic failure count, which the main thread compares
 * after joining them. The handler's own count then shows that no request was lost or served twice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/server.hpp"
#include "internal/net/testing/loopback.hpp"

namespace vesk::net {
namespace {

using testing::Client;
using testing::LoopbackServer;

// Every answer names its request; odd requests wait a moment first, so that requests of many
// connections interleave on the I/O threads. "/shared" answers one body shared by all.
Handler echoHandler(SharedBody shared, std::atomic<int>& served) {
    return [shared, &served](const Request& request, Response& response) -> asio::awaitable<void> {
        // An odd path length waits: "/r0" has 3 characters and does, "/r1x" has 4 and does not.
        if (request.path.size() % 2 == 1) {
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        response.SetHeader("Server", "test");
        if (request.path == "/shared") {
            response.body = shared;
        } else {
            response.body = Body::Of(request.host + request.path);
        }
        // Counted before the reply can go out, so the total is complete once the clients have read
        // their replies.
        ++served;
    };
}

TEST(ServerConcurrency, ManyKeepAliveClientsGetTheirOwnAnswers) {
    // Large enough to go out with sendfile from a sealed file.
    auto shared =
        Body::Sealed(std::string(64 * 1024, 's'), std::make_shared<vesk::body::FileAllowance>(1));
    std::atomic<int> served{0};
    LoopbackServer server(echoHandler(shared, served), {}, 4);

    constexpr int kClients = 64;
    constexpr int kRounds = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            try {
                Client client(server.Port());
                std::string host = "c" + std::to_string(c) + ".example";
                for (int r = 0; r < kRounds; ++r) {
                    // The suffix varies the length: r = 4 gives "/r4x" (no wait), r = 5 gives
                    // "/r5xx" (wait).
                    std::string path = "/r" + std::to_string(r) + std::string(r % 3, 'x');
                    // Two requests in one write: the own page, then the shared one.
                    client.Send("GET " + path + " HTTP/1.1\r\nHost: " + host +
                                "\r\n\r\nGET /shared HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
                    if (client.Read().body() != host + path) {
                        ++failures;
                    }
                    if (client.Read().body() != *shared) {
                        ++failures;
                    }
                }
            } catch (const std::exception&) {
                // An exception leaving a thread would terminate the process. It ends this client's
                // remaining rounds, which the served count shows too.
                ++failures;
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // 64 clients * 25 rounds * 2 requests = 3200.
    EXPECT_EQ(served.load(), kClients * kRounds * 2);
}

TEST(ServerConcurrency, BurstsOfShortConnections) {
    auto shared = Body::Of("shared");
    std::atomic<int> served{0};
    LoopbackServer server(echoHandler(shared, served), {}, 4);

    constexpr int kThreads = 16;
    constexpr int kConnections = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kConnections; ++i) {
                try {
                    Client client(server.Port());
                    std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                    // HTTP/1.0 without keep-alive: the server's close ends the reply, which
                    // ReadToEnd relies on.
                    client.Send("GET " + path + " HTTP/1.0\r\nHost: h\r\n\r\n");
                    std::string raw = client.ReadToEnd();
                    // The blank line in front pins the start of the body, so extra bytes before it
                    // fail too.
                    if (!raw.ends_with("\r\n\r\nh" + path)) {
                        ++failures;
                    }
                } catch (const std::exception&) {
                    // Caught inside the loop, so the thread goes on with its next connection.
                    ++failures;
                }
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(served.load(), kThreads * kConnections);
}

}  // namespace
}  // namespace vesk::net
