#include "internal/cache/expiring_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vesk::cache {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    Clock::time_point now = Clock::time_point{} + 1000h;
    NowFunction fn() {
        return [this] { return now; };
    }
};

TEST(ExpiringCache, EntryExpiresJustAfterItsInstant) {
    FakeClock clock;
    ExpiringCache<std::string> cache(1h, 0s, clock.fn());
    cache.Set("k", "v");
    clock.now += 1h;
    EXPECT_EQ(cache.Get("k"), "v") << "at the expiry instant the entry still counts";
    clock.now += 1ns;
    EXPECT_EQ(cache.Get("k"), std::nullopt);
}

TEST(ExpiringCache, ReplaceRestartsExpiryAndReadDoesNot) {
    FakeClock clock;
    ExpiringCache<int> cache(10s, 0s, clock.fn());
    cache.Set("k", 1);
    clock.now += 8s;
    EXPECT_EQ(cache.Get("k"), 1);  // reading must not extend the life
    cache.Set("k", 2);
    clock.now += 8s;
    EXPECT_EQ(cache.Get("k"), 2) << "replacing restarted the expiry";
    clock.now += 3s;
    EXPECT_EQ(cache.Get("k"), std::nullopt);
}

TEST(ExpiringCache, SweepRemovesOnlyExpired) {
    FakeClock clock;
    ExpiringCache<int> cache(10s, 0s, clock.fn());
    cache.Set("old", 1);
    clock.now += 6s;
    cache.Set("new", 2);
    clock.now += 5s;
    EXPECT_EQ(cache.Sweep(), 1u);
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_EQ(cache.Get("new"), 2);
}

TEST(ExpiringCache, KeysAreExactBytes) {
    ExpiringCache<int> cache(1h, 0s);
    cache.Set("Host/a", 1);
    EXPECT_EQ(cache.Get("host/a"), std::nullopt);
    EXPECT_EQ(cache.Get("Host/a "), std::nullopt);
    EXPECT_EQ(cache.Get("Host/a"), 1);
    cache.Remove("Host/a");
    EXPECT_EQ(cache.Get("Host/a"), std::nullopt);
}

TEST(ExpiringCache, BackgroundSweepFreesExpiredEntries) {
    std::atomic<int64_t> offset{0};
    ExpiringCache<int> cache(1s, 1ms, [&] { return Clock::now() + std::chrono::seconds(offset.load()); });
    cache.Set("k", 1);
    offset = 5;
    for (int i = 0; i < 2000 && cache.Size() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(ExpiringCache, ConcurrentReadersAndWriters) {
    ExpiringCache<std::string> cache(1h, 1ms);
    std::vector<std::jthread> threads;
    std::atomic<int> hits{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                std::string key = "k" + std::to_string(i % 64);
                if ((i + t) % 3 == 0) {
                    cache.Set(key, key);
                } else if (auto v = cache.Get(key)) {
                    EXPECT_EQ(*v, key);
                    ++hits;
                }
            }
        });
    }
    threads.clear();
    EXPECT_GT(hits.load(), 0);
}

}  // namespace
}  // namespace vesk::cache
