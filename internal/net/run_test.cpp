#include "internal/net/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>

namespace vesk::net {
namespace {

namespace asio = boost::asio;

asio::awaitable<int> afterAHop(int value) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return value;
}

asio::awaitable<int> failing() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("broken");
}

TEST(RunToCompletion, GivesTheValueAndLeavesOtherWorkForTheNextRun) {
    asio::io_context io;
    int others = 0;
    // Work of the loop's own that is not done when the task is: it waits for a later run.
    asio::steady_timer never(io, asio::steady_timer::time_point::max());
    never.async_wait([&](boost::system::error_code) { ++others; });
    EXPECT_EQ(RunToCompletion(io, afterAHop(7)), 7);
    EXPECT_EQ(others, 0);
    // The loop can run the next task at once.
    EXPECT_EQ(RunToCompletion(io, afterAHop(8)), 8);
    never.cancel();
    io.run();
    EXPECT_EQ(others, 1);
}

TEST(RunToCompletion, AnEscapingExceptionIsRethrownOrMapped) {
    asio::io_context io;
    EXPECT_THROW(RunToCompletion(io, failing()), std::runtime_error);
    std::string mapped = RunToCompletion(
        io,
        []() -> asio::awaitable<std::string> { co_return std::to_string(co_await failing()); }(),
        [](std::exception_ptr e) -> std::string {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                return std::string("failed: ") + x.what();
            }
        });
    EXPECT_EQ(mapped, "failed: broken");
    EXPECT_EQ(RunToCompletion(io, afterAHop(1), [](std::exception_ptr) { return -1; }), 1);
}

TEST(RunToCompletion, ATaskTheLoopDropsIsAnError) {
    asio::io_context io;
    // Waits for a completion nobody gives: the loop runs out of work with the task open.
    auto stuck = []() -> asio::awaitable<void> {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>([](auto) {},
                                                                             asio::use_awaitable);
    };
    EXPECT_THROW(RunToCompletion(io, stuck()), std::logic_error);
}

}  // namespace
}  // namespace vesk::net
