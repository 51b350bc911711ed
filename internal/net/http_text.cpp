/*
 * Turns status numbers and clock times into the exact text HTTP puts on the wire. StatusText
 * builds on ReasonPhrase and treats its empty result as the sign to print the number alone.
 */
#include "internal/net/http_text.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <ctime>

namespace vesk::net {

std::string_view ReasonPhrase(long status) {
    namespace http = boost::beast::http;
    // The range check precedes the narrowing cast: 4294967496 would otherwise become 200 and read
    // as "OK".
    if (status < 100 || status > 999) return {};
    auto code = http::int_to_status(static_cast<unsigned>(status));
    // Beast names an unknown status with placeholder text, so it is turned away before the lookup.
    if (code == http::status::unknown) return {};
    auto reason = http::obsolete_reason(code);
    return {reason.data(), reason.size()};
}

std::string StatusText(long status) {
    std::string_view reason = ReasonPhrase(status);
    if (reason.empty()) return std::to_string(status);
    return fmt::format("{} {}", status, reason);
}

std::string FormatHttpDate(std::chrono::system_clock::time_point time) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // floor rounds towards the past even before 1970: half a second before the epoch gives
    // 23:59:59, not 00:00:00.
    std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[utc.tm_wday],
                       utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour,
                       utc.tm_min, utc.tm_sec);
}

}  // namespace vesk::net
