#include "internal/net/detail/http2_abuse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

// The abuse meter's rules, on a clock the test moves.

namespace vesk::net::detail {
namespace {

using namespace std::chrono_literals;
using Clock = Http2AbuseMeter::Clock;

constexpr Http2AbuseMeter::Limits kLimits{
    .maxRefusals = 10,
    .refusalWindow = 1000ms,
    .refusalSample = 100,
    .resetBurst = 5,
    .resetsPerSecond = 2,
};

// The refusal at which the meter first says "too many", or 0 when none of them does.
int firstTooMany(Http2AbuseMeter& meter, Clock::time_point start,
                 const std::vector<std::chrono::milliseconds>& at) {
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (meter.Refused(start + at[i])) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

std::vector<std::chrono::milliseconds> every(std::chrono::milliseconds step, int n,
                                             std::chrono::milliseconds from = 0ms) {
    std::vector<std::chrono::milliseconds> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(from + i * step);
    }
    return out;
}

TEST(Http2AbuseMeter, MoreRefusalsThanAllowedWithinTheWindowAreTooMany) {
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> at;
        int tooManyAt;
    };
    auto joined = [](std::vector<std::chrono::milliseconds> a,
                     const std::vector<std::chrono::milliseconds>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"a burst: the eleventh", every(0ms, 20), 11},
        {"spread just under the window", every(99ms, 20), 11},
        // Eleven refusals over exactly the window: the first has left it when the last comes.
        {"one per window's tenth", every(100ms, 40), 0},
        {"ten, a pause, ten more", joined(every(1ms, 10), every(1ms, 10, 1010ms)), 0},
        // The window slides: the first nine have left it when the burst has had eleven.
        {"nine, a pause, a burst", joined(every(1ms, 9), every(1ms, 12, 1005ms)), 20},
        {"nine, then a burst within the window", joined(every(1ms, 9), every(1ms, 3, 995ms)), 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        Http2AbuseMeter meter(kLimits, start);
        EXPECT_EQ(firstTooMany(meter, start, c.at), c.tooManyAt);
    }
}

TEST(Http2AbuseMeter, NoRefusalAllowedMeansTheFirstIsTooMany) {
    auto limits = kLimits;
    limits.maxRefusals = 0;
    const auto start = Clock::now();
    Http2AbuseMeter meter(limits, start);
    EXPECT_TRUE(meter.Refused(start));
}

TEST(Http2AbuseMeter, ARunOfStreamsMostlyRefusedIsTooMany) {
    struct Case {
        const char* name;
        int refusedEvery;  // every n-th stream of a run is refused (0: none)
        int runs;
        bool tooMany;
    };
    const std::vector<Case> cases = {
        {"all refused", 1, 1, true},
        {"half refused is not more than half", 2, 5, false},
        {"a few among many", 20, 5, false},
        {"none", 0, 5, false},
    };
    // Refusals one window apart: the time rule never applies.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto now = Clock::now();
        Http2AbuseMeter meter(kLimits, now);
        bool tooMany = false;
        for (int i = 1; i <= c.runs * 100 && !tooMany; ++i) {
            if (c.refusedEvery > 0 && i % c.refusedEvery == 0) {
                now += kLimits.refusalWindow;
                ASSERT_FALSE(meter.Refused(now));
            }
            tooMany = meter.StreamOpened();
        }
        EXPECT_EQ(tooMany, c.tooMany);
    }
}

TEST(Http2AbuseMeter, EachRunIsJudgedOnItsOwn) {
    // 40 of the first 100 streams refused, then 51 of the next 100: the second run is too many,
    // though most of the connection's streams taken together were good.
    auto now = Clock::now();
    Http2AbuseMeter meter(kLimits, now);
    for (int i = 0; i < 100; ++i) {
        if (i < 40) {
            now += kLimits.refusalWindow;
            meter.Refused(now);
        }
        ASSERT_FALSE(meter.StreamOpened());
    }
    bool tooMany = false;
    for (int i = 0; i < 100; ++i) {
        if (i < 51) {
            now += kLimits.refusalWindow;
            meter.Refused(now);
        }
        tooMany = meter.StreamOpened();
    }
    EXPECT_TRUE(tooMany);
}

TEST(Http2AbuseMeter, ClientResetsDrainABucketThatRefillsEachSecond) {
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> at;
        int tooManyAt;  // 0: never
    };
    const std::vector<Case> cases = {
        {"the burst, then one more", every(0ms, 7), 6},
        {"the burst, then two a second", every(500ms, 40), 0},
        // Three a second drain the bucket, two a second refill it: the burst lasts three seconds.
        {"three a second", every(333ms, 40), 10},
        // A long pause refills the bucket to the burst, not beyond.
        {"a long pause, then a burst",
         [] {
             auto at = every(0ms, 5);
             auto later = every(0ms, 7, 3600s);
             at.insert(at.end(), later.begin(), later.end());
             return at;
         }(),
         11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        Http2AbuseMeter meter(kLimits, start);
        int got = 0;
        for (std::size_t i = 0; i < c.at.size() && got == 0; ++i) {
            if (meter.ClientReset(start + c.at[i])) {
                got = static_cast<int>(i) + 1;
            }
        }
        EXPECT_EQ(got, c.tooManyAt);
    }
}

}  // namespace
}  // namespace vesk::net::detail
