#include "internal/net/event_loops.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/log/log.hpp"
#include "internal/net/connection_watch.hpp"
#include "internal/net/memory_trim.hpp"

namespace vesk::net {

namespace {

// Lines logged outside a request (a reply has its own flushed soon after) wait at most this
// long.
constexpr auto kLineFlushInterval = std::chrono::milliseconds(50);

// Whether this thread has a flush of its lines posted to its loop (FlushLinesSoon).
thread_local bool flushScheduled = false;

// Runs one loop on the calling thread, its log lines collected and written together.
void runLoop(boost::asio::io_context& loop) {
    log::BatchLinesOnThisThread();
    boost::asio::steady_timer flushTimer(loop);
    std::function<void()> flushEvery = [&] {
        flushTimer.expires_after(kLineFlushInterval);
        flushTimer.async_wait([&](boost::system::error_code ec) {
            // Never waits for a slow reader of standard error; what it leaves goes next time.
            log::TryFlushLines();
            if (!ec) flushEvery();
        });
    };
    flushEvery();
    loop.run();
    log::FlushLines();
}

}  // namespace

void FlushLinesSoon(const boost::asio::any_io_executor& loop) {
    if (flushScheduled) return;
    flushScheduled = true;
    // Posted behind the completions that are ready: it runs when they have run. While another
    // thread writes, this one goes on with its work and leaves its lines to the loop's timer:
    // trying again at once would spin for as long as that write waits for a slow reader.
    boost::asio::post(loop, [] {
        flushScheduled = false;
        log::TryFlushLines();
    });
}

EventLoops::EventLoops(unsigned count, const limits::Limits& limits) {
    count = std::max(count, 1u);
    loops_.reserve(count);
    keepRunning_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        // One thread runs each loop; other threads only post to it.
        loops_.push_back(std::make_unique<boost::asio::io_context>(1));
        keepRunning_.emplace_back(loops_.back()->get_executor());
    }
    // Each loop's reactor and its descriptors are made now rather than when its thread starts,
    // so a loop cannot fail to start later for want of a descriptor.
    for (auto& loop : loops_) {
        boost::asio::steady_timer warm(*loop);
        SetConnectionLimits(*loop, limits);
    }
    boost::asio::steady_timer warm(accepting_);
    SetConnectionLimits(accepting_, limits);
}

IoExecutor EventLoops::Next() {
    const size_t index = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[index]->get_executor();
}

void EventLoops::Run() {
    MemoryTrimmer trimmer(loops_);
    std::vector<std::thread> threads;
    threads.reserve(loops_.size());
    for (size_t i = 1; i < loops_.size(); ++i) {
        threads.emplace_back([loop = loops_[i].get()] { runLoop(*loop); });
    }
    threads.emplace_back([this] {
        // A new client does not preempt a loop in the middle of a handshake: the accept runs
        // when a core is idle or the running loop's turn is over, and takes every client
        // queued by then at once. Refused (some sandboxes), it keeps the usual policy.
        sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
        runLoop(accepting_);
    });
    runLoop(*loops_.front());
    for (auto& thread : threads) {
        thread.join();
    }
}

void EventLoops::Stop() {
    for (auto& loop : loops_) {
        loop->stop();
    }
    accepting_.stop();
}

}  // namespace vesk::net
