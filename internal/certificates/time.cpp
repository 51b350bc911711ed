/*
 * Keeps a time as whole seconds since the epoch, the nanoseconds beyond them and an offset from
 * UTC. Text goes through timefmt in both directions, while the year check, clock conversion and
 * arithmetic are done here. The nanoseconds count forward from the second even before 1970, and
 * Add and Sub rely on that.
 */
#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <utility>

#include "internal/certificates/certificates.hpp"
#include "internal/timefmt/timefmt.hpp"

namespace vesk::certificates {

namespace {

using namespace std::chrono;

constexpr int64_t kNanosPerSecond = 1000000000;

// Whole seconds (rounded down) and the nanoseconds beyond them, computed apart since seconds
// times 1e9 need not fit.
std::pair<int64_t, int64_t> splitNanos(int64_t ns) {
    // Division truncates toward zero, so a negative count leaves a negative rest: -1500000001
    // gives -1 and -500000001, corrected to -2 and 499999999.
    int64_t rest = ns % kNanosPerSecond;
    if (rest < 0) return {ns / kNanosPerSecond - 1, rest + kNanosPerSecond};
    return {ns / kNanosPerSecond, rest};
}

// The years a JSON time may carry, in local seconds since the epoch.
constexpr int64_t kYearZero = -62167219200;         // 0000-01-01T00:00:00
constexpr int64_t kYearTenThousand = 253402300800;  // 10000-01-01T00:00:00

}  // namespace

ZonedTime ZonedTime::FromSys(system_clock::time_point instant, seconds offset) {
    timefmt::DateTime d = timefmt::FromSys(instant, offset);
    ZonedTime t;
    t.seconds_ = d.seconds;
    t.nanos_ = d.nanos;
    t.offset_ = d.offset;
    return t;
}

ZonedTime ZonedTime::Now() {
    auto now = system_clock::now();
    // The offset is looked up for the same instant that is stored, so it matches the zone's rules
    // at that moment.
    std::time_t tt = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&tt, &local);
    return FromSys(now, seconds(local.tm_gmtoff));
}

Result<ZonedTime> ZonedTime::Parse(std::string_view s) {
    auto d = timefmt::Parse(s);
    if (!d) return std::unexpected(d.error());
    ZonedTime t;
    t.seconds_ = d->seconds;
    t.nanos_ = d->nanos;
    t.offset_ = d->offset;
    return t;
}

Result<std::string> ZonedTime::Format() const {
    // The year is judged in local time because that is the year written: 9999-12-31T23:59:59Z
    // moved to offset +01:00 would already fall in year 10000.
    int64_t local = seconds_ + offset_;
    if (local < kYearZero || local >= kYearTenThousand) {
        return Fail("Time.MarshalJSON: year outside of range [0,9999]");
    }
    return timefmt::Format({seconds_, nanos_, offset_}, timefmt::Fraction::Trimmed);
}

system_clock::time_point ZonedTime::ToSys() const {
    // system_clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
    // kMax is 9223372035, one below the full quotient, so adding the nanoseconds cannot overflow.
    // Seconds at or beyond it clamp to the clock's ends.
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
    // Both parts are below one second, so a single carry is enough: 700000000 plus 500000000
    // becomes 200000000 and one more second.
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
    // Differences too large for 64-bit nanoseconds saturate instead of wrapping. Offsets play no
    // part.
    if (ds > kLimit) return nanoseconds::max();
    if (ds < -kLimit) return nanoseconds::min();
    return nanoseconds(ds * kNanosPerSecond + (nanos_ - o.nanos_));
}

}  // namespace vesk::certificates
