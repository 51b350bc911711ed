// The bytes a cache counts against its budget, checked against what the heap really holds: this
// binary counts every block that operator new hands out.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "internal/cache/expiring_cache.hpp"

namespace {

std::atomic<int64_t> liveBytes{0};

void* counted(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    liveBytes += int64_t(::malloc_usable_size(p) + sizeof(void*));
    return p;
}

void uncounted(void* p) {
    if (p == nullptr) return;
    liveBytes -= int64_t(::malloc_usable_size(p) + sizeof(void*));
    std::free(p);
}

}  // namespace

void* operator new(size_t size) { return counted(size); }
void* operator new[](size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace vesk::cache {
namespace {

using namespace std::chrono_literals;

std::string keyOf(int i, size_t length) {
    std::string key = std::to_string(i) + "/";
    key.resize(length, 'k');
    return key;
}

// Fills a roomy cache, then removes entries every way there is (replacing, Remove, Sweep,
// eviction in a second, tight cache); after each step what the cache counts must be what the
// heap holds for it, within a few percent. Shared blocks are sized by a trial allocation, and
// the heap may hand out a larger freed block instead: a count a hair below is still honest.
template <typename Value, typename MakeValue>
void expectHonestCount(size_t keyLength, MakeValue makeValue,
                       std::function<size_t(const Value&)> valueBytes) {
    SCOPED_TRACE("key length " + std::to_string(keyLength));
    Clock::time_point now = Clock::now();
    ExpiringCache<Value> cache(
        {.expiry = 10s, .budgetBytes = 1ull << 32, .valueBytes = valueBytes, .now = [&] {
             return now;
         }});
    const int64_t before = liveBytes.load();
    // Reads the heap before gtest allocates for a message.
    auto expectCounted = [&](const char* step) {
        int64_t held = liveBytes.load() - before;
        int64_t counted = int64_t(cache.Bytes());
        EXPECT_GE(double(counted), double(held) * 0.99) << step;
        EXPECT_LE(double(counted), double(held) * 1.05) << step;
        // What a reader without the locks sees is the same, once the changes are done.
        const Fill fill = cache.Published();
        EXPECT_EQ(fill.entries, cache.Size()) << step;
        EXPECT_EQ(fill.bytes, cache.Bytes()) << step;
        EXPECT_EQ(fill.budgetBytes, 1ull << 32) << step;
    };
    constexpr int kEntries = 3000;
    for (int i = 0; i < kEntries; ++i) cache.Set(keyOf(i, keyLength), makeValue(i));
    expectCounted("filled");
    for (int i = 0; i < kEntries; i += 3) cache.Set(keyOf(i, keyLength), makeValue(i + 7));
    expectCounted("a third replaced");
    for (int i = 1; i < kEntries; i += 3) cache.Remove(keyOf(i, keyLength));
    expectCounted("a third removed");
    now += 6s;
    for (int i = kEntries; i < 2 * kEntries; ++i) cache.Set(keyOf(i, keyLength), makeValue(i));
    now += 5s;
    ASSERT_GT(cache.Sweep(), 0u);
    expectCounted("the older entries swept");

    // A small budget, overrun many times: the count stays within it and true to the heap.
    const uint64_t budget = 64 * (cache.Bytes() / cache.Size()) * 32;
    ExpiringCache<Value> tight({.expiry = 10s, .budgetBytes = budget, .valueBytes = valueBytes});
    const int64_t beforeTight = liveBytes.load();
    for (int i = 0; i < 4 * kEntries; ++i) tight.Set(keyOf(i, keyLength), makeValue(i));
    int64_t held = liveBytes.load() - beforeTight;
    int64_t counted = int64_t(tight.Bytes());
    EXPECT_LT(tight.Size(), size_t(4 * kEntries));
    EXPECT_LE(uint64_t(counted), budget);
    const Fill fill = tight.Published();
    EXPECT_EQ(fill.entries, tight.Size());
    EXPECT_EQ(fill.bytes, tight.Bytes());
    // The shards' equal shares: the budget less what does not divide evenly.
    EXPECT_LE(fill.budgetBytes, budget);
    EXPECT_GT(fill.budgetBytes, budget - 32);
    EXPECT_GE(double(counted), double(held) * 0.99);
    EXPECT_LE(double(counted), double(held) * 1.05);
}

TEST(ExpiringCacheBytes, CountIsWhatTheHeapHolds) {
    // Keys that live inside the string object, and keys on the heap, short and long.
    for (size_t keyLength : {size_t(10), size_t(40), size_t(3000)}) {
        expectHonestCount<int>(keyLength, [](int i) { return i; }, {});
        expectHonestCount<std::string>(
            keyLength, [](int i) { return std::string(100 + i % 200, 'v'); },
            [](const std::string& v) { return HeapBytes(v); });
        // Shared content, as the page cache holds it.
        using Shared = std::shared_ptr<const std::string>;
        expectHonestCount<Shared>(
            keyLength,
            [](int i) { return std::make_shared<const std::string>(size_t(i % 5000), 'c'); },
            [](const Shared& v) { return SharedBlockBytes<std::string>() + HeapBytes(*v); });
    }
}

}  // namespace
}  // namespace vesk::cache
