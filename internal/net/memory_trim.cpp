/*
 * Samples connection counts on a background thread and returns freed heap pages to the system once
 * a burst has drained. Each interval the thread adds up the counts of the loops and hands the sum
 * to the gate, which alone decides whether to trim. The gate's state is touched only from that
 * thread.
 */
#include "internal/net/memory_trim.hpp"

#include <malloc.h>

#include <algorithm>

namespace vesk::net {

namespace {

std::vector<boost::asio::io_context*> borrowed(
    std::span<const std::unique_ptr<boost::asio::io_context>> loops) {
    std::vector<boost::asio::io_context*> out;
    out.reserve(loops.size());
    for (const auto& loop : loops) {
        out.push_back(loop.get());
    }
    return out;
}

}  // namespace

bool TrimGate::Sample(const ConnectionCounts& counts, Clock::time_point now) {
    // `opened` is a running total, so the difference is what arrived since the last sample.
    const std::uint64_t fresh = counts.opened - opened_;
    opened_ = counts.opened;
    peak_ = std::max({peak_, counts.peak, counts.open});
    const bool low = counts.open < peak_ / 2;
    const bool calm = fresh < peak_ / 4;
    if (!low || !calm) {
        quietSince_.reset();
        return false;
    }
    if (!quietSince_) {
        quietSince_ = now;
    }
    // Quiet since second 2 with a 4 s policy, the sample at second 6 passes.
    if (peak_ < policy_.minPeak || now - *quietSince_ < policy_.quietFor) {
        return false;
    }
    peak_ = counts.open;
    quietSince_.reset();
    return true;
}

MemoryTrimmer::MemoryTrimmer(std::span<const std::unique_ptr<boost::asio::io_context>> loops,
                             TrimGate::Policy policy, TrimGate::Clock::duration interval)
    : loops_(borrowed(loops)),
      gate_(policy),
      interval_(interval),
      thread_([this](std::stop_token stop) { run(stop); }) {}

MemoryTrimmer::~MemoryTrimmer() = default;

void MemoryTrimmer::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // A timeout returns false and enters the body; a stop request ends the wait at once.
    while (!wake_.wait_for(lock, stop, interval_, [&] { return stop.stop_requested(); })) {
        ConnectionCounts sum;
        for (boost::asio::io_context* loop : loops_) {
            const ConnectionCounts counts = TakeConnectionCounts(*loop);
            sum.open += counts.open;
            // Loops may peak at different moments, so this sum can exceed the true simultaneous
            // peak.
            sum.peak += counts.peak;
            sum.opened += counts.opened;
        }
        if (gate_.Sample(sum, TrimGate::Clock::now())) {
            malloc_trim(0);
        }
    }
}

}  // namespace vesk::net
