#pragma once

// ExpiringCache: a thread-safe map from text keys to values in which every entry expires a fixed
// time after it was stored. A read never sees an entry whose expiry instant has passed; storing
// under an existing key replaces the value and restarts its expiry; reading does not extend it.
// A background thread sweeps expired entries at a fixed interval, only to free memory.
//
// Values are copied out on a hit, so keep them cheap to copy (share big content through
// std::shared_ptr<const T>). The map is split into shards with a lock each, held only for the
// map operation itself.

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace vesk::cache {

using Clock = std::chrono::steady_clock;
// Gives the current instant; tests pass one they can move.
using NowFunction = std::function<Clock::time_point()>;

template <typename Value>
class ExpiringCache {
public:
    // `sweepInterval` of zero starts no sweeper (tests call Sweep themselves).
    ExpiringCache(std::chrono::nanoseconds defaultExpiry, std::chrono::nanoseconds sweepInterval,
                  NowFunction now = [] { return Clock::now(); })
        : expiry_(defaultExpiry), now_(std::move(now)) {
        if (sweepInterval.count() > 0) {
            sweeper_ = std::jthread([this, sweepInterval](std::stop_token stop) {
                std::mutex m;
                std::unique_lock lock(m);
                while (!stop.stop_requested()) {
                    std::condition_variable_any().wait_for(lock, stop, sweepInterval,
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
    std::optional<Value> Get(std::string_view key) const {
        const Shard& shard = shardFor(key);
        auto now = now_();
        std::lock_guard lock(shard.lock);
        auto it = shard.entries.find(key);
        if (it == shard.entries.end() || now > it->second.expiresAt) return std::nullopt;
        return it->second.value;
    }

    // Stores `value` under `key` with the default expiry, replacing any older entry.
    void Set(std::string key, Value value) {
        Shard& shard = shardFor(key);
        auto expiresAt = now_() + std::chrono::duration_cast<Clock::duration>(expiry_);
        std::lock_guard lock(shard.lock);
        auto it = shard.entries.find(std::string_view(key));
        if (it != shard.entries.end()) {
            it->second = Entry{std::move(value), expiresAt};
        } else {
            shard.entries.emplace(std::move(key), Entry{std::move(value), expiresAt});
        }
    }

    void Remove(std::string_view key) {
        Shard& shard = shardFor(key);
        std::lock_guard lock(shard.lock);
        auto it = shard.entries.find(key);
        if (it != shard.entries.end()) shard.entries.erase(it);
    }

    // Removes every expired entry; returns how many were removed.
    size_t Sweep() {
        size_t removed = 0;
        auto now = now_();
        for (Shard& shard : shards_) {
            std::lock_guard lock(shard.lock);
            removed += std::erase_if(shard.entries,
                                     [now](const auto& kv) { return now > kv.second.expiresAt; });
        }
        return removed;
    }

    void Clear() {
        for (Shard& shard : shards_) {
            std::lock_guard lock(shard.lock);
            shard.entries.clear();
        }
    }

    // Entries held, expired ones not yet swept included.
    size_t Size() const {
        size_t n = 0;
        for (const Shard& shard : shards_) {
            std::lock_guard lock(shard.lock);
            n += shard.entries.size();
        }
        return n;
    }

    std::chrono::nanoseconds DefaultExpiry() const { return expiry_; }

private:
    struct Entry {
        Value value;
        Clock::time_point expiresAt;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Shard {
        mutable std::mutex lock;
        std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries;
    };
    static constexpr size_t kShards = 32;

    Shard& shardFor(std::string_view key) { return shards_[KeyHash{}(key) % kShards]; }
    const Shard& shardFor(std::string_view key) const { return shards_[KeyHash{}(key) % kShards]; }

    const std::chrono::nanoseconds expiry_;
    const NowFunction now_;
    std::array<Shard, kShards> shards_;
    std::jthread sweeper_;  // last member: stops and joins before the shards go away
};

}  // namespace vesk::cache
