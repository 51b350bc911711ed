/*
 * Checks the text form of date-times in both directions. One table builds values, mostly through
 * FromSys, and compares Format's output with exact strings, covering day changes caused by the
 * offset and instants before the epoch. The second test sends strings through Parse and back
 * through Format, then checks the full error message for a malformed one.
 */
#include "internal/timefmt/timefmt.hpp"

#include <gtest/gtest.h>

namespace vesk::timefmt {
namespace {

using namespace std::chrono;

TEST(Rfc3339, FormatsEachCallersForm) {
    // Noon UTC, the base for most rows; 2024 is a leap year, so a western zone can show February
    // 29.
    const auto noon = sys_days{2024y / March / 1} + 12h;
    struct Case {
        const char* name;
        DateTime time;
        Fraction fraction;
        const char* text;
    } cases[] = {
        // Order requests: UTC, a fraction only when there is one.
        {"whole second", FromSys(noon), Fraction::Trimmed, "2024-03-01T12:00:00Z"},
        {"half second", FromSys(noon + 500ms), Fraction::Trimmed, "2024-03-01T12:00:00.5Z"},
        {"one nanosecond", FromSys(noon + 1ns), Fraction::Trimmed,
         "2024-03-01T12:00:00.000000001Z"},
        {"before the epoch", FromSys(sys_days{1970y / January / 1} - 500ms), Fraction::Trimmed,
         "1969-12-31T23:59:59.5Z"},
        // Log lines: whole seconds in the local zone.
        {"fraction left out", FromSys(noon + 999ms, 3600s), Fraction::None,
         "2024-03-01T13:00:00+01:00"},
        {"zone west, previous day", FromSys(sys_days{2024y / March / 1} + 1h, -(3h + 30min)),
         Fraction::None, "2024-02-29T21:30:00-03:30"},
        {"zone east, next day", FromSys(sys_days{2024y / December / 31} + 20h, 5h + 45min),
         Fraction::None, "2025-01-01T01:45:00+05:45"},
        // A local mean time of old: seconds in the offset are not shown.
        {"offset with seconds", FromSys(noon, -(17min + 30s)), Fraction::None,
         "2024-03-01T11:42:30-00:17"},
        // The store: the record's own zone and fraction.
        {"store record", DateTime{FromSys(noon).seconds, 120000000, -7 * 3600}, Fraction::Trimmed,
         "2024-03-01T05:00:00.12-07:00"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure, since the rows share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Format(c.time, c.fraction), c.text);
    }
}

TEST(Rfc3339, ParseReadsBackWhatFormatWrote) {
    // These texts are already in the form Format writes, with "Z" for zero and no trailing
    // fraction zeros; otherwise the comparison would fail. The last one falls in the year before
    // 0001 once its 14 hours are subtracted, and formatting adds them back.
    for (const char* text : {"2024-03-01T12:00:00Z", "1969-12-31T23:59:59.5Z",
                             "2024-02-29T21:30:00.000000001-03:30", "0001-01-01T00:00:00+14:00"}) {
        SCOPED_TRACE(text);
        auto parsed = Parse(text);
        // Stops before the dereference below if parsing failed.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(Format(*parsed, Fraction::Trimmed), text);
    }
    // A space stands where "T" is required.
    auto bad = Parse("2024-03-01 12:00:00Z");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message,
              R"(parsing time "2024-03-01 12:00:00Z" as RFC 3339: invalid date-time)");
}

}  // namespace
}  // namespace vesk::timefmt
