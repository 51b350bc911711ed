/*
 * Checks the time type through parsing, formatting, clock conversion and arithmetic. The parsing
 * table compares each value with an independently built instant where system_clock can hold it,
 * and then with its written form. The remaining tests cover refused text, the ends of the year and
 * clock ranges, and the difference between equal instants and identical values.
 */
#include <gtest/gtest.h>

#include "internal/certificates/certificates.hpp"

namespace vesk::certificates {
namespace {

using namespace std::chrono;

TEST(ZonedTime, ParseAndFormat) {
    struct Case {
        const char* in;
        const char* out;  // written form; nullptr: same as `in`
        int64_t unixSeconds;
        // Counted forward from unixSeconds, so the last nanosecond of 1969 is second -1 with
        // 999999999, not second 0 with -1.
        int64_t nanos;
        int offsetSeconds;
    };
    const Case cases[] = {
        {"2024-03-01T12:34:56Z", nullptr, 1709296496, 0, 0},
        {"2024-03-01T12:34:56.5Z", nullptr, 1709296496, 500000000, 0},
        {"2024-03-01T12:34:56.123456789Z", nullptr, 1709296496, 123456789, 0},
        {"2024-03-01T12:34:56.120000000Z", "2024-03-01T12:34:56.12Z", 1709296496, 120000000, 0},
        {"2024-03-01T12:34:56.000Z", "2024-03-01T12:34:56Z", 1709296496, 0, 0},
        {"2024-03-01T12:34:56.1234567891Z", "2024-03-01T12:34:56.123456789Z", 1709296496, 123456789,
         0},
        // An offset is kept and written again; the instant is the same as in UTC.
        {"2024-03-01T14:04:56+01:30", nullptr, 1709296496, 0, 5400},
        {"2024-03-01T07:34:56.25-05:00", nullptr, 1709296496, 250000000, -18000},
        {"2024-03-01T12:34:56+00:00", "2024-03-01T12:34:56Z", 1709296496, 0, 0},
        {"0001-01-01T00:00:00Z", nullptr, -62135596800, 0, 0},
        {"9999-12-31T23:59:59Z", nullptr, 253402300799, 0, 0},
        {"1969-12-31T23:59:59.999999999Z", nullptr, -1, 999999999, 0},
        {"2024-02-29T00:00:00Z", nullptr, 1709164800, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        auto t = ZonedTime::Parse(c.in);
        // Must stop the test on failure, since the lines below dereference the result.
        ASSERT_TRUE(t.has_value()) << t.error().message;
        EXPECT_EQ(t->Offset(), seconds(c.offsetSeconds));
        // Year 1 lies before the earliest system_clock value, so this row is compared with the
        // default-constructed time instead. The year 9999 row fits neither branch and is checked
        // by its offset and text alone.
        if (c.unixSeconds == -62135596800) {
            EXPECT_EQ(*t, ZonedTime());
        } else if (c.unixSeconds < 9000000000) {  // within what system_clock holds
            EXPECT_EQ(*t, ZonedTime::FromSys(system_clock::from_time_t(c.unixSeconds) +
                                             nanoseconds(c.nanos)));
        }
        // A failed Format turns into "?", which matches no row and so shows up as an ordinary
        // mismatch.
        EXPECT_EQ(t->Format().value_or("?"), c.out ? c.out : c.in);
    }
}

// The refused forms include lower-case letters, a missing zone, a point without digits, an offset
// without its colon, fields out of range and extra characters at the end. 2023-02-29 is refused as
// 2023 is no leap year, while 2024-02-29 is accepted in the table above.
TEST(ZonedTime, ParseRejects) {
    const char* cases[] = {
        "",
        "2024-03-01",
        "2024-03-01 12:34:56Z",
        "2024-03-01t12:34:56Z",
        "2024-03-01T12:34:56",
        "2024-03-01T12:34:56z",
        "2024-03-01T12:34:56.Z",
        "2024-03-01T12:34:56+0100",
        "2024-03-01T12:34:56+01:00x",
        "2024-13-01T12:34:56Z",
        "2023-02-29T12:34:56Z",
        "2024-03-01T24:00:00Z",
        "2024-03-01T12:60:00Z",
        "2024-03-01T12:34:60Z",
        "2024-03-01T12:34:56+24:00",
        "24-03-01T12:34:56Z",
        "+2024-03-01T12:34:56Z",
        "2024-03-01T12:34:56Z ",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(ZonedTime::Parse(c).has_value());
    }
}

TEST(ZonedTime, EmptyTimeAndRanges) {
    ZonedTime empty;
    EXPECT_TRUE(empty.IsZero());
    EXPECT_EQ(empty.Format().value_or("?"), "0001-01-01T00:00:00Z");
    // The empty time sorts before everything the system clock can express.
    EXPECT_LT(empty, ZonedTime::FromSys(system_clock::time_point::min()));
    EXPECT_FALSE(ZonedTime::Now().IsZero());
    // Year 10000 cannot be written.
    auto far = ZonedTime::Parse("9999-12-31T23:59:59Z")->Add(seconds(1));
    // The added second gives exactly 253402300800, the first value Format refuses.
    EXPECT_FALSE(far.Format().has_value());
    // Year 0 has 366 days, so going back 732 days from the start of year 1 passes its beginning
    // and leaves the range at the low end.
    EXPECT_FALSE(empty.Add(-seconds(86400 * 366 * 2)).Format().has_value());
}

TEST(ZonedTime, SysConversionAndArithmetic) {
    auto now = system_clock::now();
    ZonedTime t = ZonedTime::FromSys(now, hours(2));
    EXPECT_EQ(t.ToSys(), now);
    // Equality looks at the instant only; Identical on the next line also sees the two-hour
    // offset.
    EXPECT_EQ(t, ZonedTime::FromSys(now));
    EXPECT_FALSE(t.Identical(ZonedTime::FromSys(now)));
    EXPECT_EQ(t.Add(nanoseconds(1)).Sub(t), nanoseconds(1));
    EXPECT_EQ(t.Add(-nanoseconds(1)).Sub(t), -nanoseconds(1));
    // Exercises borrow and carry: the first step splits into -2 seconds and 499999999 nanoseconds,
    // the second adds 1 and 500000001, and the parts meet at a full second.
    EXPECT_EQ(t.Add(-nanoseconds(1500000001)).Add(nanoseconds(1500000001)), t);
    // Year 1 is out of the clock's reach, so the conversion clamps to its minimum.
    EXPECT_EQ(ZonedTime().ToSys(), system_clock::time_point::min());
    // The extremes of nanoseconds neither overflow nor lose the sub-second part.
    EXPECT_EQ(t.Add(nanoseconds::min()).Add(nanoseconds::max()).Sub(t), -nanoseconds(1));
    EXPECT_EQ(ZonedTime::FromSys(system_clock::time_point::min()).ToSys(),
              system_clock::time_point::min());
    auto before = ZonedTime::FromSys(system_clock::from_time_t(0) - nanoseconds(1));
    EXPECT_EQ(before.Format().value_or("?"), "1969-12-31T23:59:59.999999999Z");
}

TEST(ZonedTime, NowCarriesTheLocalOffset) {
    std::time_t tt = std::time(nullptr);
    std::tm local{};
    localtime_r(&tt, &local);
    // tm_gmtoff is in seconds east of UTC, the same unit and sign that Offset() is compared in.
    EXPECT_EQ(ZonedTime::Now().Offset(), seconds(local.tm_gmtoff));
}

}  // namespace
}  // namespace vesk::certificates
