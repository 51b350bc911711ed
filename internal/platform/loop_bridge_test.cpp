#include "internal/platform/loop_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vesk::platform {
namespace {

namespace asio = boost::asio;

// An operation that a worker completes: the initiation hands the bridge to `worker`.
asio::awaitable<int> fromWorker(std::function<void(LoopReturn<int>)> worker,
                                std::function<void()> onAbandoned) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
        [](auto handler, std::function<void(LoopReturn<int>)> worker,
           std::function<void()> onAbandoned) {
            worker(ReturnToLoop<int>(std::move(handler), std::move(onAbandoned)));
        },
        asio::use_awaitable, std::move(worker), std::move(onAbandoned));
}

void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// The loop keeps running while only a worker holds the wait, and the result arrives on the
// loop's own thread.
TEST(LoopBridge, DeliversOnTheWaitersLoopWhichKeepsRunning) {
    asio::io_context io;
    std::promise<LoopReturn<int>> handed;
    std::thread worker([&] {
        auto back = handed.get_future().get();
        back(42);
        back(7);  // a second call does nothing
    });
    std::optional<int> got;
    std::thread::id ranOn;
    bool abandoned = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            got = co_await fromWorker(
                [&](LoopReturn<int> back) { handed.set_value(std::move(back)); },
                [&] { abandoned = true; });
            ranOn = std::this_thread::get_id();
        },
        rethrow);
    io.run();
    worker.join();
    EXPECT_EQ(got, 42);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(abandoned);
}

// An operation that completes with nothing, the way a file writer says it is done; the copy
// the worker keeps shares the wait, so only the first call counts.
TEST(LoopBridge, VoidWaitCompletesOnce) {
    asio::io_context io;
    std::optional<LoopReturn<void>> back;
    int resumed = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                [&](auto handler) { back.emplace(ReturnToLoop<void>(std::move(handler))); },
                asio::use_awaitable);
            ++resumed;
        },
        rethrow);
    while (!back) io.run_one();
    std::thread worker([copy = *back]() mutable { copy(); });
    worker.join();
    (*back)();
    io.run();
    EXPECT_EQ(resumed, 1);
}

// A loop destroyed with the wait open takes the waiting coroutine with it during its shutdown,
// runs the abandon action, and a result that comes later goes nowhere.
TEST(LoopBridge, LoopDestroyedFirstDropsTheWaiter) {
    std::optional<LoopReturn<int>> back;
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    int abandoned = 0;
    bool resumed = false;
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&, sentinel = std::move(sentinel)]() -> asio::awaitable<void> {
                co_await fromWorker([&](LoopReturn<int> r) { back.emplace(std::move(r)); },
                                    [&] { ++abandoned; });
                resumed = true;
            },
            rethrow);
        while (!back) io.run_one();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_EQ(abandoned, 1);
    EXPECT_TRUE(watch.expired());
    (*back)(1);
    EXPECT_FALSE(resumed);
    EXPECT_EQ(abandoned, 1);
}

// Workers complete while their loops are being destroyed: nothing is posted to a loop that has
// gone, and every waiting coroutine is destroyed with its loop.
TEST(LoopBridge, CompletionsRaceTheLoopsShutdown) {
    constexpr int kRounds = 50;
    constexpr int kWaits = 16;
    for (int round = 0; round < kRounds; ++round) {
        std::mutex mutex;
        std::vector<LoopReturn<int>> returns;  // guarded by mutex
        std::atomic<int> frames{0};
        std::thread worker;
        {
            asio::io_context io;
            for (int i = 0; i < kWaits; ++i) {
                asio::co_spawn(
                    io,
                    [&]() -> asio::awaitable<void> {
                        ++frames;
                        struct Leave {
                            std::atomic<int>& frames;
                            ~Leave() { --frames; }
                        } leave{frames};
                        co_await fromWorker(
                            [&](LoopReturn<int> r) {
                                std::lock_guard lock(mutex);
                                returns.push_back(std::move(r));
                            },
                            [] {});
                    },
                    rethrow);
            }
            for (;;) {
                io.run_one();
                std::lock_guard lock(mutex);
                if (returns.size() == kWaits) break;
            }
            worker = std::thread([&] {
                std::vector<LoopReturn<int>> mine;
                {
                    std::lock_guard lock(mutex);
                    mine.swap(returns);
                }
                for (auto& back : mine) back(0);
            });
            // The loop goes here, while the worker may be completing its waits.
        }
        worker.join();
        EXPECT_EQ(frames.load(), 0);
    }
}

}  // namespace
}  // namespace vesk::platform
