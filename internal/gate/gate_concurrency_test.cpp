#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/gate/gate.hpp"

namespace vesk::gate {
namespace {

// Handshakes on several event loops ask about the same owners at once: each owner costs Gitea
// one question, and every handshake gets its owner's answer.
TEST(GateConcurrency, OneQuestionPerOwnerAcrossLoops) {
    constexpr int kLoops = 4;
    constexpr int kOwners = 16;
    constexpr int kRounds = 8;
    std::mutex callsLock;
    std::map<std::string, int> calls;
    Peers peers{[&](std::string owner) -> asio::awaitable<Result<bool>> {
                    {
                        std::lock_guard lock(callsLock);
                        ++calls[owner];
                    }
                    // Answer later on this loop, as a real request does.
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                    co_return owner.back() % 2 == 0;
                },
                [](std::string, std::string) -> asio::awaitable<Result<void>> {
                    co_return Fail("no aliases here");
                }};
    auto gate = Gate::Make({.pagesDomain = "pages.example"}, peers);

    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    // Each loop outlives every thread, as the server's loops do: an answer found on one thread
    // resumes the questions waiting on the others, and may still be inside that post when the
    // waiting loop has run out of work.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int l = 0; l < kLoops; ++l) loops.push_back(std::make_unique<asio::io_context>());
    std::vector<std::thread> threads;
    for (int l = 0; l < kLoops; ++l) {
        threads.emplace_back([&, l] {
            asio::io_context& io = *loops[l];
            for (int r = 0; r < kRounds; ++r) {
                for (int o = 0; o < kOwners; ++o) {
                    std::string owner = "owner" + std::to_string((o + l) % kOwners);
                    bool expected = owner.back() % 2 == 0;
                    asio::co_spawn(io, gate->MayOrder(owner + ".pages.example", ""),
                                   [&, expected](std::exception_ptr e, bool serves) {
                                       if (e || serves != expected) ++wrong;
                                       ++answered;
                                   });
                }
            }
            io.run();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered, kLoops * kOwners * kRounds);
    EXPECT_EQ(wrong, 0);
    std::lock_guard lock(callsLock);
    EXPECT_EQ(calls.size(), static_cast<size_t>(kOwners));
    for (const auto& [owner, n] : calls) EXPECT_EQ(n, 1) << owner;
}

}  // namespace
}  // namespace vesk::gate
