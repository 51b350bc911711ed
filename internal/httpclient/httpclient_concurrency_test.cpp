#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "internal/httpclient/httpclient.hpp"
#include "internal/httpclient/testing/fake_server.hpp"
#include "internal/platform/cpus.hpp"

namespace vesk::httpclient {
namespace {

using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

// Both ways a plain-HTTP request can travel: the own connections are pooled per event loop and
// shared by its threads; libcurl's are the client's, on its transfer threads.
class HttpClientConcurrency : public ::testing::TestWithParam<PlainHttp> {};

INSTANTIATE_TEST_SUITE_P(Transports, HttpClientConcurrency,
                         ::testing::Values(PlainHttp::OwnConnections, PlainHttp::Libcurl),
                         [](const ::testing::TestParamInfo<PlainHttp>& info) {
                             return info.param == PlainHttp::Libcurl ? "Libcurl" : "OwnConnections";
                         });

// Many coroutines on many threads of one event loop share one client; every answer reaches its
// own waiter. Some requests run out of time (the sweeper of one thread ends a connection that
// another thread uses), and some answers close their connection without saying so (the pool
// hands out connections that turn out dead).
TEST_P(HttpClientConcurrency, ManyRequestsFromManyThreads) {
    FakeServer server([](const RecordedRequest& r) {
        Reply reply;
        reply.body = "body of " + r.target;
        reply.delay = std::chrono::milliseconds(r.target.size() % 7);
        reply.hang = r.target.ends_with("/late");
        reply.close = r.target.ends_with("/closing");
        return reply;
    });
    constexpr int kRequests = 300;
    constexpr int kThreads = 4;
    // Two transfer threads, and one per usable CPU as the server's own client has.
    Client few(2, GetParam());
    Client many(platform::UsableCpuCount(), GetParam());
    std::vector<Client*> clients = {&few, &many};
    for (Client* client : clients) {
        asio::io_context io;
        std::atomic<int> good{0};
        std::atomic<int> bad{0};
        for (int i = 0; i < kRequests; ++i) {
            asio::co_spawn(
                asio::make_strand(io),
                [&, i]() -> asio::awaitable<void> {
                    const bool late = i % 10 == 3;
                    std::string target = "/item/" + std::to_string(i);
                    if (late) target += "/late";
                    if (i % 10 == 7) target += "/closing";
                    Request request;
                    request.url = server.Url() + target;
                    request.timeout =
                        late ? std::chrono::milliseconds(100) : std::chrono::seconds(60);
                    auto outcome = co_await client->Send(std::move(request));
                    const bool ok = late ? !outcome && outcome.error().kind == Error::Kind::TimedOut
                                         : outcome && outcome->status == 200 &&
                                               outcome->body == "body of " + target;
                    ++(ok ? good : bad);
                },
                [](std::exception_ptr e) {
                    if (e) std::rethrow_exception(e);
                });
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { io.run(); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(good.load(), kRequests);
        EXPECT_EQ(bad.load(), 0);
    }
}

// Several event loops, each on its own thread, share one client; each loop ends while some of
// its requests are still running (with and without a time limit), and the others carry on.
TEST_P(HttpClientConcurrency, ManyEventLoopsSomeEndingEarly) {
    FakeServer server([](const RecordedRequest& r) {
        Reply reply;
        reply.hang = r.target == "/hang";
        reply.body = "body of " + r.target;
        return reply;
    });
    Client client(1, GetParam());
    constexpr int kLoops = 6;
    constexpr int kPerLoop = 40;
    std::atomic<int> good{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int loop = 0; loop < kLoops; ++loop) {
        threads.emplace_back([&, loop] {
            asio::io_context io;
            int done = 0;  // touched only on this thread
            for (int i = 0; i < 3; ++i) {
                Request request;
                request.url = server.Url() + "/hang";
                if (i == 0) request.timeout = std::chrono::seconds(60);
                asio::co_spawn(io, client.Send(std::move(request)),
                               [&](std::exception_ptr, Result<Response>) { ++bad; });
            }
            for (int i = 0; i < kPerLoop; ++i) {
                std::string target = "/loop" + std::to_string(loop) + "/" + std::to_string(i);
                asio::co_spawn(
                    io,
                    [&, target]() -> asio::awaitable<void> {
                        Request request;
                        request.url = server.Url() + target;
                        auto outcome = co_await client.Send(std::move(request));
                        ++((outcome && outcome->body == "body of " + target) ? good : bad);
                        ++done;
                    },
                    [](std::exception_ptr e) {
                        if (e) std::rethrow_exception(e);
                    });
            }
            while (done < kPerLoop) io.run_one();
            // The loop is destroyed here with its three hanging waits still pending and its
            // idle connections pooled.
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kLoops * kPerLoop);
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vesk::httpclient
