/*
 * Tests the trim decision on hand-written samples, and the connection counts on real watches. The
 * gate receives its time as an argument, so cases that span many seconds run without waiting.
 * Within a case the steps share one gate, and each result depends on the steps before it.
 */
#include "internal/net/memory_trim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace vesk::net {
namespace {

using namespace std::chrono_literals;
using Clock = TrimGate::Clock;

// `opened` is the total since the start, not the number new in this step, and `second` is an
// offset from a common start.
struct Step {
    std::size_t open;
    std::size_t peak;  // the most open at once since the previous step
    std::uint64_t opened;
    int second;
    bool trim;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

// Limits are tested from both sides. With a peak of 1000, 250 new connections (1000 to 1250) are
// not fewer than a quarter, so the quiet time begins only at second 5 and the trim comes at 9;
// with 249 it runs on from second 1 and the trim comes at 5. In the last case the peak restarts at
// 100 and grows to 300, so 160 is still too many while 149 is below half.
TEST(TrimGate, TrimsOnceTheConnectionsHaveFallenBelowHalfTheirPeakAndStayedQuiet) {
    // Samples of a gate that wants a peak of 64 and 4 s of quiet.
    const std::vector<Case> cases = {
        {"a drained burst, trimmed once and not again at the same level",
         {{1000, 1000, 1000, 0, false},
          {400, 400, 1000, 2, false},
          {400, 400, 1000, 4, false},
          {400, 400, 1000, 6, true},
          {400, 400, 1000, 8, false},
          {400, 400, 1000, 20, false}}},
        {"half of the peak is not below half",
         {{1000, 1000, 1000, 0, false}, {500, 500, 1000, 2, false}, {500, 500, 1000, 10, false}}},
        {"a small peak is not worth a trim",
         {{63, 63, 63, 0, false}, {0, 0, 63, 2, false}, {0, 0, 63, 30, false}}},
        {"the count rising past half again restarts the quiet time",
         {{1000, 1000, 1000, 0, false},
          {100, 100, 1000, 2, false},
          {800, 800, 1700, 3, false},
          {100, 100, 1700, 4, false},
          {100, 100, 1700, 7, false},
          {100, 100, 1700, 8, true}}},
        {"a quarter of the peak newly opened between samples is not quiet",
         {{1000, 1000, 1000, 0, false},
          {100, 100, 1000, 1, false},
          {100, 100, 1250, 3, false},
          {100, 100, 1250, 5, false},
          {100, 100, 1250, 8, false},
          {100, 100, 1250, 9, true}}},
        {"fewer newly opened is quiet",
         {{1000, 1000, 1000, 0, false},
          {100, 100, 1000, 1, false},
          {100, 100, 1249, 3, false},
          {100, 100, 1249, 5, true}}},
        {"a burst that came and went between two samples",
         {{0, 0, 0, 0, false},
          {0, 1000, 1000, 2, false},
          {0, 0, 1000, 4, false},
          {0, 0, 1000, 6, false},
          {0, 0, 1000, 8, true}}},
        {"after a trim the peak counts from the trim's count",
         {{1000, 1000, 1000, 0, false},
          {100, 100, 1000, 1, false},
          {100, 100, 1000, 5, true},
          {300, 300, 1200, 6, false},
          {160, 160, 1200, 7, false},
          {149, 149, 1200, 8, false},
          {149, 149, 1200, 11, false},
          {149, 149, 1200, 12, true}}},
    };
    const Clock::time_point start{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh gate for each case, since peak, total and quiet time carry over between samples.
        TrimGate gate({.minPeak = 64, .quietFor = 4s});
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.second);
            EXPECT_EQ(gate.Sample({step.open, step.peak, step.opened},
                                  start + std::chrono::seconds(step.second)),
                      step.trim);
        }
    }
}

TEST(ConnectionCounts, FollowTheWatchesOfTheirOwnLoop) {
    boost::asio::io_context loop;
    boost::asio::io_context other;
    // Adding at the end of a deque leaves existing elements in place, so the socket references
    // given to the watches stay valid.
    std::deque<TcpSocket> sockets;
    std::deque<ConnectionWatch> watches;
    // A watch counts from its first phase to its end.
    for (int i = 0; i < 3; ++i) {
        watches.emplace_back(sockets.emplace_back(loop)).Set(ConnectionWatch::Phase::Head);
    }
    // Never given a phase, so it must not appear in the counts.
    ConnectionWatch unstarted(sockets.emplace_back(loop));
    ConnectionWatch elsewhere(sockets.emplace_back(other));
    elsewhere.Set(ConnectionWatch::Phase::Head);
    {
        // The fourth watch open on this loop at once: it raises the peak and the total to 4, then
        // ends with the block.
        ConnectionWatch brief(sockets.emplace_back(loop));
        brief.Set(ConnectionWatch::Phase::Head);
    }
    watches.pop_front();
    const ConnectionCounts first = TakeConnectionCounts(loop);
    // Three started in the loop above, less the one just removed.
    EXPECT_EQ(first.open, 2u);
    EXPECT_EQ(first.peak, 4u);
    EXPECT_EQ(first.opened, 4u);
    // The peak starts again from what is open when it was taken.
    watches.pop_front();
    const ConnectionCounts second = TakeConnectionCounts(loop);
    EXPECT_EQ(second.open, 1u);
    // Two were open when the first counts were taken and one has ended since; the next call then
    // starts from 1.
    EXPECT_EQ(second.peak, 2u);
    EXPECT_EQ(TakeConnectionCounts(loop).peak, 1u);
    const ConnectionCounts elsewhereCounts = TakeConnectionCounts(other);
    EXPECT_EQ(elsewhereCounts.open, 1u);
    EXPECT_EQ(elsewhereCounts.opened, 1u);
}

}  // namespace
}  // namespace vesk::net
