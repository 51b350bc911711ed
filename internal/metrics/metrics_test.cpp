/*
 * Checks the counters through their public functions: each test counts known events and looks at
 * what Sum returns. Together they cover adding across live and ended threads, reading during
 * writes, and the choice of cell for statuses, durations and log levels. Exact differences hold
 * only while nothing else in the process counts the same things, so a test joins its threads
 * before its last Sum.
 */
#include "internal/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace vesk::metrics {
namespace {

using namespace std::chrono_literals;

// Counters are process-wide, so each test compares sums taken before and after.

TEST(Counting, SumsEveryThreadIncludingThoseThatEnded) {
    const Totals before = Sum();
    constexpr int kThreads = 8, kEach = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                CountPage(PageOutcome::MissDownloaded);
                // Odd threads count as HTTP/2 and even ones as HTTP/1, so each protocol gets 4 *
                // 10000 * 3 = 120000 bytes.
                CountBytesSent(t % 2 ? Protocol::Http2 : Protocol::Http1, 3);
            }
        });
    }
    // Joining makes every count visible to the Sum below and waits until the threads have given
    // their cells back.
    for (auto& thread : threads) {
        thread.join();
    }
    // Threads made after the others ended take over their cells and add to them.
    std::thread([] { CountPage(PageOutcome::MissDownloaded); }).join();
    const Totals after = Sum();
    const auto miss = static_cast<std::size_t>(PageOutcome::MissDownloaded);
    // 8 * 10000 from the first threads and one from the late thread: 80001. Cells zeroed on reuse
    // would lose a whole thread's 10000.
    EXPECT_EQ(after.pages[miss] - before.pages[miss], kThreads * kEach + 1u);
    EXPECT_EQ(after.bytesSent[0] - before.bytesSent[0], kThreads / 2 * kEach * 3u);
    EXPECT_EQ(after.bytesSent[1] - before.bytesSent[1], kThreads / 2 * kEach * 3u);
}

TEST(Counting, ReadsWhileOtherThreadsCount) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            CountHandshake(Handshake::Resumed);
        }
    });
    // Zero is a valid start whatever earlier tests counted, since only the order of successive
    // sums matters.
    std::uint64_t last = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t now = Sum().handshakes[static_cast<std::size_t>(Handshake::Resumed)];
        ASSERT_GE(now, last);  // a counter never goes back
        last = now;
    }
    // Must come before the join, as the writer loops until it sees the flag.
    stop = true;
    writer.join();
}

TEST(Counting, StatusGoesToItsClass) {
    struct Case {
        unsigned status;
        std::size_t statusClass;
    };
    // Both edges of classes are tried, and 0 and 999 show that statuses outside 100 to 599 share
    // the last class.
    const Case cases[] = {{100, 0}, {199, 0}, {200, 1}, {304, 2}, {404, 3},
                          {499, 3}, {500, 4}, {599, 4}, {0, 4},   {999, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const Totals before = Sum();
        CountRequest(Protocol::Http2, true, c.status, 1ms);
        const Totals after = Sum();
        for (std::size_t k = 0; k < 5; ++k) {
            // The bool compares as 1 or 0: the expected class grows by one and the other four stay
            // put.
            EXPECT_EQ(after.requests[1][1][k] - before.requests[1][1][k], k == c.statusClass)
                << "class " << k;
            // The neighbouring rows, HTTP/2 without TLS and HTTP/1 with it, must not move; a wrong
            // stride in the flattened index could land there.
            EXPECT_EQ(after.requests[1][0][k], before.requests[1][0][k]);
            EXPECT_EQ(after.requests[0][1][k], before.requests[0][1][k]);
        }
    }
}

TEST(Counting, DurationsFallInTheFirstBucketThatHoldsThem) {
    struct Case {
        std::chrono::nanoseconds took;
        std::size_t bucket;
    };
    // Bounds are inclusive: a sample equal to a bound counts in that bound's bucket.
    const Case cases[] = {{0ns, 0},
                          {500us, 0},
                          {501us, 1},
                          {1ms, 1},
                          {100ms, 7},
                          {10s, kDurationBounds.size() - 1},
                          {11s, kDurationBounds.size()}};
    // 500us and 501us lie on either side of the first bound, 0.0005 s, while 10s and 11s separate
    // the last finite bucket, 13, from +Inf at 14.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.took.count());
        const Totals before = Sum();
        CountGitea(GiteaKind::Raw, GiteaOutcome::TimedOut, c.took);
        const Totals after = Sum();
        const Histogram& a = after.giteaDuration[static_cast<std::size_t>(GiteaKind::Raw)];
        const Histogram& b = before.giteaDuration[static_cast<std::size_t>(GiteaKind::Raw)];
        for (std::size_t i = 0; i < a.buckets.size(); ++i) {
            // Every bucket is compared, so a sample counted twice or in a neighbour fails too.
            EXPECT_EQ(a.buckets[i] - b.buckets[i], i == c.bucket) << "bucket " << i;
        }
        EXPECT_EQ(a.count - b.count, 1u);
        // The sum keeps whole nanoseconds, so it must match exactly, with no rounding from the
        // conversion to seconds that picks the bucket.
        EXPECT_EQ(a.sumNanoseconds - b.sumNanoseconds, static_cast<std::uint64_t>(c.took.count()));
        const auto raw = static_cast<std::size_t>(GiteaKind::Raw);
        const auto timedOut = static_cast<std::size_t>(GiteaOutcome::TimedOut);
        EXPECT_EQ(after.gitea[raw][timedOut] - before.gitea[raw][timedOut], 1u);
    }
}

TEST(Counting, LogLevelsOutOfRangeAreIgnored) {
    const Totals before = Sum();
    CountLogLine(3);
    // The first level out of range, then the largest unsigned value; level 3 above shows that
    // valid levels still count.
    CountLogLine(kLogLevels);
    CountLogLine(~0u);
    const Totals after = Sum();
    for (std::size_t level = 0; level < kLogLevels; ++level) {
        EXPECT_EQ(after.logLines[level] - before.logLines[level], level == 3) << level;
    }
    // Nothing spilled into the counters that follow in memory.
    EXPECT_EQ(after.closed, before.closed);
    EXPECT_EQ(after.handshakes, before.handshakes);
}

}  // namespace
}  // namespace vesk::metrics
