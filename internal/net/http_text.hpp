#pragma once

// The fixed texts of HTTP that several components write: the standard reason phrase of a
// status and the HTTP date.

#include <chrono>
#include <string>
#include <string_view>

namespace vesk::net {

// The standard reason phrase of `status` ("Not Found" for 404); empty for a status that has
// none.
std::string_view ReasonPhrase(long status);

// A status as a status line shows it: "404 Not Found", or just "299" without a standard phrase.
std::string StatusText(long status);

// An HTTP date in IMF-fixdate form, "Sun, 06 Nov 1994 08:49:37 GMT"; fractions of a second are
// cut.
std::string FormatHttpDate(std::chrono::system_clock::time_point time);

}  // namespace vesk::net
