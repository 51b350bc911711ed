/*
 * Moves a fake clock by hand through a run of failures for one name, checks pause, count and the
 * moment the name is free again, then that success and long silence both restart the count.
 */
#include "internal/gate/backoff.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace vesk::gate {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesFromTheFirstPauseToTheLongestAndSuccessResets) {
    std::atomic<cache::Clock::rep> clock{cache::Clock::now().time_since_epoch().count()};
    auto advance = [&](std::chrono::nanoseconds by) {
        clock += std::chrono::duration_cast<cache::Clock::duration>(by).count();
    };
    Backoff backoff(
        {.now = [&] { return cache::Clock::time_point(cache::Clock::duration(clock.load())); }});
    const std::string name = "alice.pages.example";
    EXPECT_TRUE(backoff.Allowed(name));

    // 1, 2, 4, ... 32 minutes, then an hour and an hour again.
    const std::vector<std::chrono::nanoseconds> pauses = {1min,  2min,  4min, 8min,
                                                          16min, 32min, 1h,   1h};
    for (size_t i = 0; i < pauses.size(); ++i) {
        SCOPED_TRACE(i);
        Backoff::Pause pause = backoff.Failed(name);
        EXPECT_EQ(pause.wait, pauses[i]);
        EXPECT_EQ(pause.failures, static_cast<int>(i) + 1);
        EXPECT_FALSE(backoff.Allowed(name));
        EXPECT_TRUE(backoff.Allowed("beta.pages.example"));  // per name
        // One second short of the pause the name is still held; at its exact end it is free,
        // because Allowed takes equality as passed.
        advance(pauses[i] - 1s);
        EXPECT_FALSE(backoff.Allowed(name));
        advance(1s);
        EXPECT_TRUE(backoff.Allowed(name));
    }

    backoff.Succeeded(name);
    EXPECT_TRUE(backoff.Allowed(name));
    EXPECT_EQ(backoff.Failed(name).wait, 1min);

    // Failures long past are forgotten.
    advance(3h);
    // The 3 h step is past the cache's expiry of twice the default longest, 2 h, so the count
    // starts at one.
    EXPECT_EQ(backoff.Failed(name).wait, 1min);
}

}  // namespace
}  // namespace vesk::gate
