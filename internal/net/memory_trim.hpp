#pragma once

// Giving the heap back after a peak of connections. glibc's malloc keeps what the connections
// of a burst freed in its arenas: 10,000 TLS clients that came and went leave the process ten
// times its fresh size for good. malloc_trim(0) returns those pages, but it walks every arena
// under the arena's lock, milliseconds on a large heap, so it runs on a thread of its own, and
// only once the connections have fallen well below their peak and the loops are quiet.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "internal/net/connection_watch.hpp"

namespace vesk::net {

// When to trim: the open connections have stayed below half of their peak since the last trim
// (the loops' peaks between samples count, so a burst shorter than a sample is seen),
// with fewer new connections than a quarter of that peak between samples, for `quietFor`. A
// decision over the samples it is given and nothing else.
class TrimGate {
public:
    using Clock = std::chrono::steady_clock;

    struct Policy {
        // A smaller peak leaves too little behind to be worth walking the heap for.
        std::size_t minPeak = 64;
        // How long the count stays low and the loops quiet before a trim.
        Clock::duration quietFor = std::chrono::seconds(4);
    };

    explicit TrimGate(Policy policy) : policy_(policy) {}

    // Takes the counts of all loops at `now` (samples in time order); returns whether to trim
    // now. The peak then starts again from the count of this sample.
    bool Sample(const ConnectionCounts& counts, Clock::time_point now);

private:
    Policy policy_;
    std::size_t peak_ = 0;
    std::uint64_t opened_ = 0;
    std::optional<Clock::time_point> quietSince_;
};

// Samples the connection counts of `loops` every `interval` on a thread of its own and trims
// the heap when its gate says so. The loops must outlive it; destroying it stops and joins the
// thread.
class MemoryTrimmer {
public:
    explicit MemoryTrimmer(std::span<const std::unique_ptr<boost::asio::io_context>> loops,
                           TrimGate::Policy policy = {},
                           TrimGate::Clock::duration interval = std::chrono::seconds(2));
    ~MemoryTrimmer();
    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

private:
    void run(std::stop_token stop);

    std::vector<boost::asio::io_context*> loops_;
    TrimGate gate_;
    TrimGate::Clock::duration interval_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    // Last: the thread starts once everything it reads is made.
    std::jthread thread_;
};

}  // namespace vesk::net
