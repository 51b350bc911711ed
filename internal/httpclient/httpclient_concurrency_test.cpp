#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "internal/httpclient/httpclient.hpp"
#include "internal/httpclient/testing/fake_server.hpp"

namespace vesk::httpclient {
namespace {

using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

// Many coroutines on many threads share one client; every answer reaches its own waiter.
TEST(HttpClientConcurrency, ManyRequestsFromManyThreads) {
    FakeServer server([](const RecordedRequest& r) {
        Reply reply;
        reply.body = "body of " + r.target;
        reply.delay = std::chrono::milliseconds(r.target.size() % 7);
        return reply;
    });
    constexpr int kRequests = 300;
    constexpr int kThreads = 4;
    for (Client* client : {&Client::Shared(), static_cast<Client*>(nullptr)}) {
        std::unique_ptr<Client> own;
        if (client == nullptr) {
            own = std::make_unique<Client>();
            client = own.get();
        }
        asio::io_context io;
        std::atomic<int> good{0};
        std::atomic<int> bad{0};
        for (int i = 0; i < kRequests; ++i) {
            asio::co_spawn(
                asio::make_strand(io),
                [&, i]() -> asio::awaitable<void> {
                    Request request;
                    request.url = server.Url() + "/item/" + std::to_string(i);
                    request.timeout = std::chrono::seconds(60);
                    auto outcome = co_await client->Send(std::move(request));
                    if (outcome && outcome->status == 200 &&
                        outcome->body == "body of /item/" + std::to_string(i)) {
                        ++good;
                    } else {
                        ++bad;
                    }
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

}  // namespace
}  // namespace vesk::httpclient
