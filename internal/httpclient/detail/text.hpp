#pragma once

// What both transports say the same way: field names compared without regard to case, and the
// text of a failure, which names the request as its caller wrote it.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "internal/httpclient/httpclient.hpp"

namespace vesk::httpclient::detail {

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

inline Error noAnswer(std::string message) {
    return Error(Error::Kind::NoAnswer, std::move(message));
}

// No answer in time: one of the request's limits ran out before the head.
inline Error timedOut(std::string message) {
    return Error(Error::Kind::TimedOut, std::move(message));
}

// `failure` once the head with `status` has arrived: a failure of the body, timed out or not.
inline Error ofBody(Error failure, long status) {
    failure.kind = failure.IsTimeout() ? Error::Kind::BodyTimedOut : Error::Kind::BodyIncomplete;
    failure.status = status;
    return failure;
}

// "Get \"url\": reason", naming the method in the form the caller used.
inline std::string describe(const Request& request, std::string_view url, std::string_view reason) {
    std::string method = request.method.empty() ? "GET" : request.method;
    std::transform(method.begin() + 1, method.end(), method.begin() + 1,
                   [](unsigned char c) { return std::tolower(c); });
    return fmt::format("{} \"{}\": {}", method, url, reason);
}

}  // namespace vesk::httpclient::detail
