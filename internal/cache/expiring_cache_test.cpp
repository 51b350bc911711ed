/*
 * Checks expiry, eviction by recency and locking through the cache's public calls. Tests with a
 * hand-moved clock start no sweeper, so entries are swept just when the test calls Sweep. Eviction
 * order is tested on a single shard, because recency and budget hold per shard and keys spread
 * over several would make the victim depend on their hashes. The threaded tests join their workers
 * before judging totals.
 */
#include "internal/cache/expiring_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vesk::cache {
namespace {

using namespace std::chrono_literals;

// 64 MiB, split into 32 shards of 2 MiB since no largest entry is given: far more than the small
// entries here need, so eviction cannot disturb these tests.
constexpr uint64_t kRoomy = 64 << 20;

struct FakeClock {
    Clock::time_point now = Clock::time_point{} + 1000h;
    // The returned function points at this object, so the clock must outlive the cache and stay in
    // place. `now` is not atomic: a sweeper thread reading it would race with the test moving it.
    NowFunction fn() {
        return [this] { return now; };
    }
};

TEST(ExpiringCache, EntryExpiresJustAfterItsInstant) {
    FakeClock clock;
    ExpiringCache<std::string> cache({.expiry = 1h, .budgetBytes = kRoomy, .now = clock.fn()});
    cache.Set("k", "v");
    clock.now += 1h;
    EXPECT_EQ(cache.Get("k"), "v") << "at the expiry instant the entry still counts";
    clock.now += 1ns;
    EXPECT_EQ(cache.Get("k"), std::nullopt);
}

// The first store expires at 10s. The one at 8s moves that to 18s, so the read at 16s hits and the
// one at 19s misses; had the read at 16s extended the life, the last would hit.
TEST(ExpiringCache, ReplaceRestartsExpiryAndReadDoesNot) {
    FakeClock clock;
    ExpiringCache<int> cache({.expiry = 10s, .budgetBytes = kRoomy, .now = clock.fn()});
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
    ExpiringCache<int> cache({.expiry = 10s, .budgetBytes = kRoomy, .now = clock.fn()});
    cache.Set("old", 1);
    clock.now += 6s;
    cache.Set("new", 2);
    clock.now += 5s;
    // At 11s "old" (due at 10s) is past its expiry while "new" (due at 16s) is not.
    EXPECT_EQ(cache.Sweep(), 1u);
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_EQ(cache.Get("new"), 2);
}

TEST(ExpiringCache, KeysAreExactBytes) {
    ExpiringCache<int> cache({.expiry = 1h, .budgetBytes = kRoomy});
    cache.Set("Host/a", 1);
    EXPECT_EQ(cache.Get("host/a"), std::nullopt);
    EXPECT_EQ(cache.Get("Host/a "), std::nullopt);
    EXPECT_EQ(cache.Get("Host/a"), 1);
    cache.Remove("Host/a");
    EXPECT_EQ(cache.Get("Host/a"), std::nullopt);
}

TEST(ExpiringCache, BackgroundSweepFreesExpiredEntries) {
    // Atomic because the sweeper thread reads it through the clock function, and declared before
    // the cache so that the sweeper is joined before it goes away.
    std::atomic<int64_t> offset{0};
    ExpiringCache<int> cache(
        {.expiry = 1s, .sweepInterval = 1ms, .budgetBytes = kRoomy, .now = [&] {
             return Clock::now() + std::chrono::seconds(offset.load());
         }});
    cache.Set("k", 1);
    offset = 5;
    // Polls Size rather than Get: Get hides an expired entry without removing it, while Size
    // counts it until a sweep does. The bound ends the wait if no sweep comes.
    for (int i = 0; i < 2000 && cache.Size() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(ExpiringCache, ConcurrentReadersAndWriters) {
    ExpiringCache<std::string> cache({.expiry = 1h, .sweepInterval = 1ms, .budgetBytes = kRoomy});
    std::vector<std::jthread> threads;
    std::atomic<int> hits{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                std::string key = "k" + std::to_string(i % 64);
                if ((i + t) % 3 == 0) {
                    // The value equals its key, so a hit that returned another entry's value would
                    // be noticed.
                    cache.Set(key, key);
                } else if (auto v = cache.Get(key)) {
                    EXPECT_EQ(*v, key);
                    ++hits;
                }
            }
        });
    }
    // Destroying the jthreads joins them, so `hits` is final when read.
    threads.clear();
    EXPECT_GT(hits.load(), 0);
}

// One shard, and values that cost what they say: room for three entries of 1000 bytes beside
// the cache's own overhead, not for four.
ExpiringCache<int> threeThousands(NowFunction now = [] { return Clock::now(); }) {
    // 3500 / (4 * 3500) is 0, raised to 1, which gives the single shard the whole budget. The
    // cache cannot be copied or moved; it is built directly in the caller's variable.
    return ExpiringCache<int>({.expiry = 10s,
                               .budgetBytes = 3500,
                               .largestEntryBytes = 3500,
                               .valueBytes = [](int v) { return size_t(v); },
                               .now = std::move(now)});
}

TEST(ExpiringCache, StoringOverTheBudgetEvictsTheLeastRecentlyUsed) {
    auto cache = threeThousands();
    ASSERT_EQ(cache.ShardBudget(), 3500u);
    cache.Set("a", 1000);
    cache.Set("b", 1000);
    cache.Set("c", 1000);
    ASSERT_EQ(cache.Size(), 3u);
    EXPECT_EQ(cache.Get("a"), 1000);  // now the most recent
    // Recency is now b, c, a from oldest to newest. Four values make 4000 bytes, over 3500, and
    // dropping b alone is enough.
    cache.Set("d", 1000);
    EXPECT_EQ(cache.Get("b"), std::nullopt) << "the least recently used goes first";
    EXPECT_EQ(cache.Get("a"), 1000);
    EXPECT_EQ(cache.Get("c"), 1000);
    EXPECT_EQ(cache.Get("d"), 1000);
    // Replacing an entry by a bigger one makes it the newest and evicts as many as it needs.
    cache.Set("c", 2500);
    // The reads left the order a, c, d. With c at 2500 the values total 4500; dropping a leaves
    // 3500, still over once the map's own blocks are added, so d goes too.
    EXPECT_EQ(cache.Get("c"), 2500);
    EXPECT_EQ(cache.Get("a"), std::nullopt);
    EXPECT_EQ(cache.Get("d"), std::nullopt);
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_LE(cache.Bytes(), 3500u);
}

TEST(ExpiringCache, EntryLargerThanTheBudgetIsNotStored) {
    auto cache = threeThousands();
    cache.Set("small", 1000);
    // The size check comes before anything is allocated or evicted, so "small" is untouched.
    cache.Set("big", 4000);
    EXPECT_EQ(cache.Get("big"), std::nullopt);
    EXPECT_EQ(cache.Get("small"), 1000) << "a refused entry evicts nothing";
    // A replacement that cannot be stored leaves no stale value behind.
    cache.Set("small", 4000);
    EXPECT_EQ(cache.Get("small"), std::nullopt);
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(ExpiringCache, EvictionAndExpiryAreIndependent) {
    FakeClock clock;
    auto cache = threeThousands(clock.fn());
    cache.Set("old", 1000);
    clock.now += 6s;
    cache.Set("b", 1000);
    cache.Set("c", 1000);
    EXPECT_EQ(cache.Get("old"), 1000);  // a hit keeps it from eviction, not from expiry
    clock.now += 5s;
    EXPECT_EQ(cache.Get("old"), std::nullopt);
    // The failed read above left the expired entry in the map, so it is still there to be swept.
    EXPECT_EQ(cache.Sweep(), 1u);
    // The swept entry's bytes are free again: two more fit beside b and c without evicting.
    cache.Set("d", 400);
    cache.Set("e", 400);
    EXPECT_EQ(cache.Size(), 4u);
    cache.Remove("b");
    // Removing b leaves values of 1800 bytes, so f brings them to 2800 and fits. If b's bytes were
    // still counted, the total would be 3800 and c, now the oldest, would be evicted.
    cache.Set("f", 1000);
    EXPECT_EQ(cache.Size(), 4u);
    EXPECT_EQ(cache.Get("c"), 1000);
}

TEST(ExpiringCache, ConcurrentUseUnderATightBudget) {
    // Entries of ~200 bytes, 200 keys, room for about a third of them: many stores evict.
    constexpr uint64_t kBudget = 16 * 1024;
    // With no largest entry given, each of the 32 shards gets 512 bytes, so a few keys landing in
    // one shard already force evictions.
    ExpiringCache<std::string> cache(
        {.expiry = 1h,
         .sweepInterval = 1ms,
         .budgetBytes = kBudget,
         .valueBytes = [](const std::string& v) { return HeapBytes(v); }});
    std::vector<std::jthread> threads;
    std::atomic<int> hits{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                // i / 2 gives two successive steps the same key. For even t the first stores it
                // and the second reads it straight back, which makes hits likely despite the
                // evictions: with t = 0, steps 2 and 3 both use "key-7".
                std::string key = "key-" + std::to_string((i / 2 * 7 + t) % 200);
                if ((i + t) % 2 == 0) {
                    cache.Set(key, key + std::string(64, 'v'));
                } else if (auto v = cache.Get(key)) {
                    EXPECT_EQ(*v, key + std::string(64, 'v'));
                    ++hits;
                }
                if (i % 500 == 0) cache.Remove(key);
            }
        });
    }
    // Evicted nodes are freed after the shard's lock is released and count until then, so the
    // bytes are compared with the budget only once the workers have finished.
    threads.clear();
    EXPECT_GT(hits.load(), 0);
    EXPECT_LE(cache.Bytes(), kBudget);
    EXPECT_GT(cache.Size(), 0u);
}

}  // namespace
}  // namespace vesk::cache
