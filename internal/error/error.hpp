#pragma once

#include <cctype>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace vesk {

// A failure with the exact message text that logs and callers show.
struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    const std::string& what() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail("...")`.
inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

// The platform's text for an errno value as Go spells it, lower-case first letter: "no such file
// or directory".
inline std::string ErrnoText(int code) {
    std::string text = std::strerror(code);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

}  // namespace vesk
