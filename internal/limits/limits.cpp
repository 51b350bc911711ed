/*
 * Turns environment variables into one checked set of limits. Load passes the process environment
 * and the usable memory to Read, which starts from the defaults, sends each variable that is set
 * through the parser for its kind and applies no more after the first error. The page cache sizes
 * are worked out in between, since one default depends on the memory and the other on the final
 * cache size. Nothing is kept between calls, so the caller holds the result.
 */
#include "internal/limits/limits.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ranges>
#include <string>
#include <string_view>

#include "internal/files/files.hpp"

namespace vesk::limits {

namespace {

// "max" or a number of bytes, as cgroup limit files hold them.
uint64_t readLimitFile(const std::string& path) {
    // An unreadable file gives the same 0 as "max", so cgroupLimit can go on to its next source.
    auto content = files::ReadFile(path);
    if (!content) return 0;
    std::string_view text = *content;
    // The cast matters: std::isspace is undefined for a negative char.
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    // Keeps the first word only; otherwise the newline that ends the file would make "max" fail
    // the comparison below.
    text = text.substr(0, std::ranges::find_if(text, isSpace) - text.begin());
    if (text.empty() || text == "max") return 0;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() ? value : 0;
}

// The limit of this process's cgroup (v2, else v1); 0 when there is none.
uint64_t cgroupLimit() {
    std::string content = files::ReadFile("/proc/self/cgroup").value_or("");
    for (auto part : std::views::split(std::string_view(content), '\n')) {
        std::string_view line(part.begin(), part.end());
        // The v2 entry reads 0::/path, so 0::/a/b leads to /sys/fs/cgroup/a/b/memory.max. A result
        // of 0 falls through to the v1 file.
        if (line.starts_with("0::")) {
            std::string dir(line.substr(3));
            if (uint64_t v = readLimitFile("/sys/fs/cgroup" + dir + "/memory.max")) {
                return v;
            }
        }
    }
    // v1 reports "no limit" as a huge number; physical memory is the smaller then.
    return readLimitFile("/sys/fs/cgroup/memory/memory.limit_in_bytes");
}

// An unset variable or a failed parse leaves the field as it was. Callers spell out T, which lets
// a captureless lambda convert to the parser's function pointer.
template <typename T>
Result<void> apply(const Getenv& getenv, const char* name, T& field,
                   Result<T> (*parse)(const char*)) {
    const char* text = getenv(name);
    if (text == nullptr) return {};
    auto value = parse(text);
    if (!value)
        return Fail(fmt::format("invalid {} \"{}\": {}", name, text, value.error().message));
    field = *value;
    return {};
}

}  // namespace

uint64_t MemoryAvailable() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it has no answer; 1 GiB is assumed then. Both factors are widened
    // first, so the product is not computed in long.
    uint64_t physical =
        pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 1ull << 30;
    uint64_t cgroup = cgroupLimit();
    return cgroup > 0 && cgroup < physical ? cgroup : physical;
}

Result<Duration> ParseDuration(const char* text) {
    std::string_view s(text);
    size_t digits = 0;
    // Signs, spaces and exponents are left out of the number: "-1s" has no digits at all, and
    // "1e3" leaves "e3" as an unknown unit.
    while (digits < s.size() &&
           (std::isdigit(static_cast<unsigned char>(s[digits])) || s[digits] == '.')) {
        ++digits;
    }
    double number = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + digits, number);
    // The end check catches text like "1.2.3", where the number stops at the second dot.
    if (digits == 0 || ec != std::errc() || end != s.data() + digits) {
        return Fail("not a duration (like \"10s\", \"250ms\" or \"2m\")");
    }
    std::string_view unit = s.substr(digits);
    double ms;
    if (unit.empty() || unit == "s") {
        ms = number * 1000;
    } else if (unit == "ms") {
        ms = number;
    } else if (unit == "m") {
        ms = number * 60'000;
    } else if (unit == "h") {
        ms = number * 3'600'000;
    } else {
        return Fail("not a duration (like \"10s\", \"250ms\" or \"2m\")");
    }
    // Must come before the cast, which is undefined for a double the integer cannot hold. The cast
    // drops fractions: "1.5ms" becomes 1 ms, while "0.5ms" already fails here.
    if (!std::isfinite(ms) || ms < 1 || ms > 365.0 * 24 * 3'600'000) {
        return Fail("out of range (1ms to a year)");
    }
    return Duration(static_cast<Duration::rep>(ms));
}

Result<uint64_t> ParseBytes(const char* text) {
    std::string_view s(text);
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
    std::string_view unit(end, s.data() + s.size() - end);
    // The suffix has to be the whole rest of the text, so "12KB" gets -1 and is refused.
    int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    // A lone "K" has a valid shift but no number; the test of end refuses it.
    if (ec != std::errc() || end == s.data() || shift < 0) {
        return Fail("not a size in bytes (like \"65536\", \"64K\", \"512M\" or \"2G\")");
    }
    // Finds an overflow before the shift would lose bits: with "G" the largest number is
    // 17179869183, as one more would make 2^64.
    if (number == 0 || number > (UINT64_MAX >> shift)) return Fail("out of range");
    return number << shift;
}

Result<uint64_t> ParseCount(const char* text) {
    std::string_view s(text);
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
    // Tested first, so that a number too long for 64 bits is reported as out of range and not as
    // malformed.
    if (ec == std::errc::result_out_of_range) return Fail("out of range (1 to 1000000)");
    if (ec != std::errc() || end != s.data() + s.size())
        return Fail("not a whole number (like \"40\")");
    if (number == 0 || number > 1'000'000) return Fail("out of range (1 to 1000000)");
    return number;
}

Result<Limits> Read(const Getenv& getenv, uint64_t memoryAvailable) {
    Limits l;
    Result<void> r;
    // Once r holds an error the helpers skip their work, so the first bad variable in this order
    // is the one reported.
    auto d = [&](const char* name, Duration& field) {
        if (r) r = apply<Duration>(getenv, name, field, ParseDuration);
    };
    auto b = [&](const char* name, uint64_t& field) {
        if (r) r = apply<uint64_t>(getenv, name, field, ParseBytes);
    };
    d("VESK_REQUEST_HEAD_TIMEOUT", l.requestHead);
    d("VESK_KEEPALIVE_TIMEOUT", l.keepAliveIdle);
    d("VESK_TLS_HANDSHAKE_TIMEOUT", l.tlsHandshake);
    d("VESK_HTTP2_IDLE_TIMEOUT", l.http2Idle);
    d("VESK_SEND_TIMEOUT", l.send);
    d("VESK_DRAIN_TIMEOUT", l.drain);
    if (r)
        r = apply<cidr::Ranges>(getenv, "VESK_PROXY_PROTOCOL_FROM", l.proxyProtocolFrom,
                                [](const char* text) { return cidr::Ranges::Parse(text); });
    d("VESK_GITEA_HEAD_TIMEOUT", l.giteaHead);
    d("VESK_GITEA_BODY_TIMEOUT", l.giteaBodyIdle);
    d("VESK_GITEA_DOWNLOAD_TIMEOUT", l.giteaDownload);
    auto n = [&](const char* name, uint64_t& field) {
        if (r) r = apply<uint64_t>(getenv, name, field, ParseCount);
    };
    n("VESK_GITEA_CONNECTIONS", l.giteaConnections);
    n("VESK_GITEA_IDLE_CONNECTIONS", l.giteaIdleConnections);
    d("VESK_GITEA_IDLE_TIMEOUT", l.giteaIdle);
    l.pageCacheBytes = memoryAvailable / 4;
    b("VESK_PAGE_CACHE_BYTES", l.pageCacheBytes);
    // Derived after the cache size has its final value: a 64M cache gives 1M. The lower bound
    // keeps a cache under 64 bytes from giving 0.
    l.pageFileBytes = std::max<uint64_t>(l.pageCacheBytes / 64, 1);
    b("VESK_PAGE_FILE_BYTES", l.pageFileBytes);
    // Has to follow the override, so that a file limit set by hand cannot exceed the cache either.
    l.pageFileBytes = std::min(l.pageFileBytes, l.pageCacheBytes);
    b("VESK_RESOLUTION_CACHE_BYTES", l.resolutionCacheBytes);
    b("VESK_DNS_CACHE_BYTES", l.dnsCacheBytes);
    b("VESK_GATE_CACHE_BYTES", l.gateCacheBytes);
    d("VESK_ORDER_BACKOFF", l.orderBackoff);
    d("VESK_ORDER_BACKOFF_MAX", l.orderBackoffMax);
    n("VESK_ACME_ORDERS_PER_3H", l.acmeOrdersPer3h);
    n("VESK_ACME_NEW_CERTS_PER_WEEK", l.acmeNewCertsPerWeek);
    if (!r) return std::unexpected(r.error());
    return l;
}

Limits Defaults(uint64_t memoryAvailable) {
    // The dereference relies on the lookup finding nothing: no parser runs, so Read has no error
    // to return.
    return *Read([](const char*) { return nullptr; }, memoryAvailable);
}

Result<Limits> Load() {
    return Read([](const char* name) { return std::getenv(name); }, MemoryAvailable());
}

}  // namespace vesk::limits
