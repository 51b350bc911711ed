#pragma once

// ExpiringCache: a thread-safe map from text keys to values in which every entry expires a fixed
// time after it was stored. A read never sees an entry whose expiry instant has passed; storing
// under an existing key replaces the value and restarts its expiry; reading does not extend it.
// A background thread sweeps expired entries at a fixed interval, only to free memory.
//
// The entries hold at most a budget of bytes: what the heap holds for each key, for each value
// (as the owner's valueBytes says) and for the map's own nodes and bucket array. Storing over
// the budget evicts the least recently used entries (a hit counts as a use) until the new one
// fits; an entry larger than the budget is not stored. The map is split into shards with a lock
// and an equal share of the budget each, so recency and the budget hold per shard; the lock is
// held only for the map and list operation, and a hit relinks pointers without allocating.
//
// Values are copied out on a hit, so keep them cheap to copy (share big content through
// std::shared_ptr<const T>).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/cache/heap.hpp"

namespace vesk::cache {

using Clock = std::chrono::steady_clock;
// Gives the current instant; tests pass one they can move.
using NowFunction = std::function<Clock::time_point()>;

// How full a cache is against its budget.
struct Fill {
    uint64_t entries = 0;
    uint64_t bytes = 0;
    uint64_t budgetBytes = 0;

    Fill& operator+=(const Fill& other) {
        entries += other.entries;
        bytes += other.bytes;
        budgetBytes += other.budgetBytes;
        return *this;
    }
};

template <typename Value>
class ExpiringCache {
public:
    struct Options {
        std::chrono::nanoseconds expiry;
        // Zero starts no sweeper (tests call Sweep themselves).
        std::chrono::nanoseconds sweepInterval{0};
        uint64_t budgetBytes = 0;
        // The largest entry the owner means to keep. When it is large against the budget, the
        // budget is split into fewer shards, so that each share still holds several of them.
        // Zero: entries are small.
        uint64_t largestEntryBytes = 0;
        // The heap bytes a value holds outside the entry itself; null: none.
        std::function<size_t(const Value&)> valueBytes = nullptr;
        NowFunction now = [] { return Clock::now(); };
    };

    explicit ExpiringCache(Options options)
        : expiry_(options.expiry),
          now_(std::move(options.now)),
          valueBytes_(std::move(options.valueBytes)),
          shardCount_(shardCountFor(options.budgetBytes, options.largestEntryBytes)),
          shardBudget_(options.budgetBytes / shardCount_),
          shards_(std::make_unique<Shard[]>(shardCount_)) {
        if (options.sweepInterval.count() > 0) {
            sweeper_ = std::jthread([this, interval = options.sweepInterval](std::stop_token stop) {
                std::mutex m;
                std::unique_lock lock(m);
                while (!stop.stop_requested()) {
                    std::condition_variable_any().wait_for(lock, stop, interval,
                                                           [] { return false; });
                    if (stop.stop_requested()) break;
                    Sweep();
                }
            });
        }
    }

    ExpiringCache(const ExpiringCache&) = delete;
    ExpiringCache& operator=(const ExpiringCache&) = delete;

    // The value stored under `key`, unless absent or expired.
    std::optional<Value> Get(std::string_view key) {
        Shard& shard = shardFor(key);
        auto now = now_();
        std::lock_guard lock(shard.lock);
        auto it = shard.entries.find(key);
        if (it == shard.entries.end() || now > it->second.expiresAt) return std::nullopt;
        Node* node = &*it;
        unlink(shard, node);
        pushNewest(shard, node);
        return node->second.value;
    }

    // Stores `value` under `key` with the default expiry, replacing any older entry.
    void Set(std::string key, Value value) {
        Shard& shard = shardFor(key);
        const size_t valueCost = valueBytes_ ? valueBytes_(value) : 0;
        auto expiresAt = now_() + std::chrono::duration_cast<Clock::duration>(expiry_);
        // Declared before the lock, so what leaves the cache is freed after it is released.
        std::vector<typename Map::node_type> dropped;
        std::optional<Value> replaced;
        std::lock_guard lock(shard.lock);
        const Publish publish(shard);
        Node* node;
        auto it = shard.entries.find(std::string_view(key));
        if (it != shard.entries.end()) {
            node = &*it;
            size_t bytes = valueCost + HeapBytes(node->first);
            if (bytes + nodeBytes() > shardBudget_) {
                dropped.push_back(extract(shard, node));
                return;
            }
            shard.heldBytes = shard.heldBytes - node->second.bytes + bytes;
            replaced = std::exchange(node->second.value, std::move(value));
            node->second.expiresAt = expiresAt;
            node->second.bytes = bytes;
            unlink(shard, node);
            pushNewest(shard, node);
        } else {
            size_t bytes = valueCost + HeapBytes(key);
            if (bytes + nodeBytes() > shardBudget_) return;
            node =
                &*shard.entries.emplace(std::move(key), Entry{std::move(value), expiresAt, bytes})
                      .first;
            shard.heldBytes += bytes;
            pushNewest(shard, node);
        }
        while (shard.bytes() > shardBudget_ && shard.oldest != node) {
            dropped.push_back(extract(shard, shard.oldest));
        }
    }

    void Remove(std::string_view key) {
        Shard& shard = shardFor(key);
        typename Map::node_type dropped;
        std::lock_guard lock(shard.lock);
        const Publish publish(shard);
        auto it = shard.entries.find(key);
        if (it != shard.entries.end()) dropped = extract(shard, &*it);
    }

    // Removes every expired entry; returns how many were removed.
    size_t Sweep() {
        size_t removed = 0;
        auto now = now_();
        for (size_t i = 0; i < shardCount_; ++i) {
            Shard& shard = shards_[i];
            std::vector<typename Map::node_type> dropped;
            std::lock_guard lock(shard.lock);
            const Publish publish(shard);
            for (Node* node = shard.oldest; node != nullptr;) {
                Node* newer = node->second.newer;
                if (now > node->second.expiresAt) dropped.push_back(extract(shard, node));
                node = newer;
            }
            removed += dropped.size();
        }
        return removed;
    }

    void Clear() {
        for (size_t i = 0; i < shardCount_; ++i) {
            Shard& shard = shards_[i];
            std::lock_guard lock(shard.lock);
            const Publish publish(shard);
            shard.entries.clear();
            shard.newest = shard.oldest = nullptr;
            shard.heldBytes = 0;
        }
    }

    // Entries held, expired ones not yet swept included.
    size_t Size() const {
        size_t n = 0;
        for (size_t i = 0; i < shardCount_; ++i) {
            std::lock_guard lock(shards_[i].lock);
            n += shards_[i].entries.size();
        }
        return n;
    }

    // The bytes the entries hold, as counted against the budget.
    uint64_t Bytes() const {
        uint64_t n = 0;
        for (size_t i = 0; i < shardCount_; ++i) {
            std::lock_guard lock(shards_[i].lock);
            n += shards_[i].bytes();
        }
        return n;
    }

    // How full the cache is, as last published by each shard's changes: read without a lock, so
    // a reader (a metrics scrape) never waits for nor delays a request. Each shard's part is as
    // of its last change; the parts may be of slightly different moments.
    Fill Published() const {
        Fill fill{.budgetBytes = shardBudget_ * shardCount_};
        for (size_t i = 0; i < shardCount_; ++i) {
            fill.entries += shards_[i].publishedEntries.load(std::memory_order_relaxed);
            fill.bytes += shards_[i].publishedHeldBytes.load(std::memory_order_relaxed) +
                          shards_[i].mapBytes.load(std::memory_order_relaxed);
        }
        return fill;
    }

    // One shard's share of the budget: the most any one entry may take.
    uint64_t ShardBudget() const { return shardBudget_; }

    std::chrono::nanoseconds DefaultExpiry() const { return expiry_; }

private:
    struct Entry;
    using Node = std::pair<const std::string, Entry>;
    // Recency is an intrusive list through the map's nodes, which stay in place on rehash: a hit
    // relinks a few pointers.
    struct Entry {
        Value value;
        Clock::time_point expiresAt;
        size_t bytes;  // the heap bytes of its key and value
        Node* newer = nullptr;
        Node* older = nullptr;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Counts the blocks the map itself takes (nodes, bucket array) as the heap sizes them: a
    // freed block reused for a smaller request keeps its size. Atomic because a node taken out
    // of the map is freed after the lock is released.
    template <typename T>
    struct CountingAllocator {
        using value_type = T;
        std::atomic<uint64_t>* bytes;

        explicit CountingAllocator(std::atomic<uint64_t>* counter) : bytes(counter) {}
        template <typename U>
        CountingAllocator(const CountingAllocator<U>& other) : bytes(other.bytes) {}

        T* allocate(size_t n) {
            T* p = std::allocator<T>().allocate(n);
            bytes->fetch_add(::malloc_usable_size(p) + sizeof(void*), std::memory_order_relaxed);
            return p;
        }
        void deallocate(T* p, size_t n) {
            bytes->fetch_sub(::malloc_usable_size(p) + sizeof(void*), std::memory_order_relaxed);
            std::allocator<T>().deallocate(p, n);
        }
        template <typename U>
        bool operator==(const CountingAllocator<U>& other) const {
            return bytes == other.bytes;
        }
    };
    using Map =
        std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>, CountingAllocator<Node>>;
    struct Shard {
        mutable std::mutex lock;
        std::atomic<uint64_t> mapBytes{0};
        Map entries{0, KeyHash{}, std::equal_to<>{}, typename Map::allocator_type(&mapBytes)};
        Node* newest = nullptr;
        Node* oldest = nullptr;
        uint64_t heldBytes = 0;  // what keys and values hold outside the map's own blocks
        // Copies of the entries and held bytes for Published(), stored by each change under the
        // lock. The map's own blocks are counted live: a node taken out is freed after the lock.
        std::atomic<uint64_t> publishedEntries{0};
        std::atomic<uint64_t> publishedHeldBytes{0};

        uint64_t bytes() const { return heldBytes + mapBytes.load(std::memory_order_relaxed); }
    };
    // Publishes a shard's fill when a change under its lock ends, on every way out of it.
    struct Publish {
        Shard& shard;
        explicit Publish(Shard& s) : shard(s) {}
        ~Publish() {
            shard.publishedEntries.store(shard.entries.size(), std::memory_order_relaxed);
            shard.publishedHeldBytes.store(shard.heldBytes, std::memory_order_relaxed);
        }
        Publish(const Publish&) = delete;
        Publish& operator=(const Publish&) = delete;
    };
    static constexpr size_t kMaxShards = 32;

    static size_t shardCountFor(uint64_t budget, uint64_t largestEntry) {
        if (largestEntry == 0) return kMaxShards;
        return std::clamp<uint64_t>(budget / (4 * largestEntry), 1, kMaxShards);
    }

    // What a new node will take (key, entry, next pointer and cached hash), to refuse an entry
    // that cannot fit before allocating it.
    static size_t nodeBytes() {
        static const size_t bytes = BlockBytes(sizeof(Node) + 2 * sizeof(void*));
        return bytes;
    }

    static void unlink(Shard& shard, Node* node) {
        Entry& e = node->second;
        (e.newer ? e.newer->second.older : shard.newest) = e.older;
        (e.older ? e.older->second.newer : shard.oldest) = e.newer;
        e.newer = e.older = nullptr;
    }

    static void pushNewest(Shard& shard, Node* node) {
        node->second.older = shard.newest;
        (shard.newest ? shard.newest->second.newer : shard.oldest) = node;
        shard.newest = node;
    }

    static typename Map::node_type extract(Shard& shard, Node* node) {
        unlink(shard, node);
        shard.heldBytes -= node->second.bytes;
        return shard.entries.extract(node->first);
    }

    Shard& shardFor(std::string_view key) { return shards_[KeyHash{}(key) % shardCount_]; }

    const std::chrono::nanoseconds expiry_;
    const NowFunction now_;
    const std::function<size_t(const Value&)> valueBytes_;
    const size_t shardCount_;
    const uint64_t shardBudget_;
    std::unique_ptr<Shard[]> shards_;
    std::jthread sweeper_;  // last member: stops and joins before the shards go away
};

}  // namespace vesk::cache
