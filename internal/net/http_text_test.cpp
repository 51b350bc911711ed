#include "internal/net/http_text.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vesk::net {
namespace {

TEST(HttpText, ReasonPhraseAndStatusText) {
    struct Case {
        long status;
        const char* reason;
        const char* text;
    } cases[] = {
        {200, "OK", "200 OK"},
        {404, "Not Found", "404 Not Found"},
        {500, "Internal Server Error", "500 Internal Server Error"},
        {308, "Permanent Redirect", "308 Permanent Redirect"},
        // No standard phrase: the number alone, never Beast's placeholder.
        {299, "", "299"},
        {418, "", "418"},
        {999, "", "999"},
        // Outside the three digits of a status.
        {0, "", "0"},
        {-1, "", "-1"},
        {1200, "", "1200"},
        {4294967496, "", "4294967496"},  // 200 once cut to 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(ReasonPhrase(c.status), c.reason);
        EXPECT_EQ(StatusText(c.status), c.text);
    }
}

TEST(HttpText, HttpDateIsAnImfFixdateInUtc) {
    using namespace std::chrono;
    struct Case {
        sys_seconds time;
        const char* text;
    } cases[] = {
        {sys_days{1994y / November / 6} + 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s, "Thu, 29 Feb 2024 23:59:59 GMT"},
        {sys_days{1970y / January / 1}, "Thu, 01 Jan 1970 00:00:00 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatHttpDate(c.time), c.text);
        // Fractions of a second are cut, never rounded up.
        EXPECT_EQ(FormatHttpDate(c.time + milliseconds(999)), c.text);
    }
}

}  // namespace
}  // namespace vesk::net
