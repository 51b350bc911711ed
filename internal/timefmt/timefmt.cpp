/*
 * Converts between clock instants, UTC seconds with nanoseconds, and RFC 3339 text. The stored
 * seconds stay in UTC: Format adds the offset before splitting them into date and time of day, and
 * Parse subtracts it after joining the two. Instants before 1970 are rounded down rather than
 * towards zero, which keeps the fraction and the time of day non-negative. Parse checks the layout
 * before the ranges, and its failures share one message.
 */
#include "internal/timefmt/timefmt.hpp"

#include <fmt/format.h>

namespace vesk::timefmt {

namespace {

using namespace std::chrono;

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// C++ division truncates towards zero, so a negative inexact quotient needs one less: floorDiv(-1,
// 86400) is -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    // On false, `out` may be untouched or hold a partial number, so callers must not use it.
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

Error parseError(std::string_view text) {
    return Error("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid date-time");
}

}  // namespace

DateTime FromSys(system_clock::time_point instant, seconds offset) {
    // Seconds rounded down and the nanoseconds beyond them, apart, since seconds times 1e9
    // need not fit.
    auto ns = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
    int64_t rest = ns % kNanosPerSecond;
    int64_t secs = ns / kNanosPerSecond;
    // Half a second before the epoch divides into 0 s and -500000000 ns, which becomes -1 s and
    // 500000000 ns.
    if (rest < 0) {
        rest += kNanosPerSecond;
        --secs;
    }
    return {secs, static_cast<int32_t>(rest), static_cast<int32_t>(offset.count())};
}

std::string Format(const DateTime& time, Fraction fraction) {
    int64_t local = time.seconds + time.offset;
    int64_t days = floorDiv(local, kSecondsPerDay);
    int64_t rest = local - days * kSecondsPerDay;
    year_month_day ymd{sys_days(std::chrono::days(days))};
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    rest / 3600, rest / 60 % 60, rest % 60);
    if (fraction == Fraction::Trimmed && time.nanos != 0) {
        // Padding keeps leading zeros, and a nonzero value makes the trimming stop: 120000000
        // gives ".12".
        std::string frac = fmt::format("{:09}", time.nanos);
        while (frac.back() == '0') frac.pop_back();
        out += '.' + frac;
    }
    if (time.offset == 0) {
        out += 'Z';
    } else {
        int abs = time.offset < 0 ? -time.offset : time.offset;
        // The sign is written separately because the hours can be zero: -1050 gives "-00:17".
        out += fmt::format("{}{:02}:{:02}", time.offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
    }
    return out;
}

Result<DateTime> Parse(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The length test comes first so that the direct indexing stays in bounds; 20 characters is
    // the shortest form, ending in "Z".
    if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
        s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return std::unexpected(parseError(s));
    }
    size_t pos = 19;
    int64_t nanos = 0;
    if (s[pos] == '.' || s[pos] == ',') {
        size_t start = ++pos;
        int64_t scale = kNanosPerSecond;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits beyond the ninth are read and dropped.
            if (scale > 1) {
                // For ".12" the digits add 100000000 and then 20000000.
                scale /= 10;
                nanos += (s[pos] - '0') * scale;
            }
            ++pos;
        }
        if (pos == start) return std::unexpected(parseError(s));
    }
    int offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::unexpected(parseError(s));
        }
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::unexpected(parseError(s));
    }
    if (pos != s.size()) return std::unexpected(parseError(s));

    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    // Two digits can still spell month 13 or February 30, so this must precede the day conversion.
    // Second 60 is refused too.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::unexpected(parseError(s));
    }
    int64_t days = sys_days(ymd).time_since_epoch().count();
    // 05:00:00-07:00 is 18000 + 25200 = 43200, noon UTC.
    return DateTime{days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset,
                    static_cast<int32_t>(nanos), offset};
}

}  // namespace vesk::timefmt
