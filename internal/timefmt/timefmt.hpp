#pragma once

// RFC 3339 date-times as the system writes and reads them: in log lines, ACME order requests
// and the certificate store's file.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/error/error.hpp"

namespace vesk::timefmt {

// An instant as a date-time shows it: seconds since the Unix epoch (UTC), the nanoseconds
// beyond them (0 to 999999999) and the zone's offset east of UTC.
struct DateTime {
    int64_t seconds = 0;
    int32_t nanos = 0;
    int32_t offset = 0;
};

// `instant` seen `offset` east of UTC.
DateTime FromSys(std::chrono::system_clock::time_point instant,
                 std::chrono::seconds offset = std::chrono::seconds(0));

enum class Fraction {
    None,     // whole seconds only
    Trimmed,  // the nanoseconds when there are any, trailing zeros dropped
};

// "2006-01-02T15:04:05", the fraction as asked, then "Z" for a zero offset or "+hh:mm".
std::string Format(const DateTime& time, Fraction fraction);

// A date-time of that form; any number of fraction digits (a "," also starts them), beyond the
// ninth read and dropped. Fails with `parsing time "<text>" as RFC 3339: invalid date-time`.
Result<DateTime> Parse(std::string_view text);

}  // namespace vesk::timefmt
