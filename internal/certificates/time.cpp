#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <utility>

#include "internal/certificates/certificates.hpp"

namespace vesk::certificates {

namespace {

using namespace std::chrono;

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Whole seconds (rounded down) and the nanoseconds beyond them, computed apart since seconds
// times 1e9 need not fit.
std::pair<int64_t, int64_t> splitNanos(int64_t ns) {
    int64_t rest = ns % kNanosPerSecond;
    if (rest < 0) return {ns / kNanosPerSecond - 1, rest + kNanosPerSecond};
    return {ns / kNanosPerSecond, rest};
}

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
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

ZonedTime ZonedTime::FromSys(system_clock::time_point instant, seconds offset) {
    auto ns = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
    auto [secs, nanos] = splitNanos(ns);
    ZonedTime t;
    t.seconds_ = secs;
    t.nanos_ = static_cast<int32_t>(nanos);
    t.offset_ = static_cast<int32_t>(offset.count());
    return t;
}

ZonedTime ZonedTime::Now() {
    auto now = system_clock::now();
    std::time_t tt = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&tt, &local);
    return FromSys(now, seconds(local.tm_gmtoff));
}

Result<ZonedTime> ZonedTime::Parse(std::string_view s) {
    int year, month, day, hour, minute, second;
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
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::unexpected(parseError(s));
    }
    int64_t days = sys_days(ymd).time_since_epoch().count();
    ZonedTime t;
    t.seconds_ = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
    t.nanos_ = static_cast<int32_t>(nanos);
    t.offset_ = offset;
    return t;
}

Result<std::string> ZonedTime::Format() const {
    int64_t local = seconds_ + offset_;
    int64_t days = floorDiv(local, kSecondsPerDay);
    int64_t rest = local - days * kSecondsPerDay;
    year_month_day ymd{sys_days(std::chrono::days(days))};
    int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) {
        return Fail("Time.MarshalJSON: year outside of range [0,9999]");
    }
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                    static_cast<unsigned>(ymd.day()), rest / 3600, rest / 60 % 60, rest % 60);
    if (nanos_ != 0) {
        std::string frac = fmt::format("{:09}", nanos_);
        while (frac.back() == '0') frac.pop_back();
        out += '.' + frac;
    }
    if (offset_ == 0) {
        out += 'Z';
    } else {
        int abs = offset_ < 0 ? -offset_ : offset_;
        out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
    }
    return out;
}

system_clock::time_point ZonedTime::ToSys() const {
    // system_clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
    if (seconds_ <= -kMax) return system_clock::time_point::min();
    if (seconds_ >= kMax) return system_clock::time_point::max();
    return system_clock::time_point(
        duration_cast<system_clock::duration>(nanoseconds(seconds_ * kNanosPerSecond + nanos_)));
}

ZonedTime ZonedTime::Add(nanoseconds d) const {
    auto [secs, nanos] = splitNanos(d.count());
    ZonedTime t = *this;
    t.seconds_ += secs;
    int64_t ns = t.nanos_ + nanos;
    if (ns >= kNanosPerSecond) {
        ns -= kNanosPerSecond;
        ++t.seconds_;
    }
    t.nanos_ = static_cast<int32_t>(ns);
    return t;
}

nanoseconds ZonedTime::Sub(const ZonedTime& o) const {
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
    int64_t ds = seconds_ - o.seconds_;
    if (ds > kLimit) return nanoseconds::max();
    if (ds < -kLimit) return nanoseconds::min();
    return nanoseconds(ds * kNanosPerSecond + (nanos_ - o.nanos_));
}

}  // namespace vesk::certificates
