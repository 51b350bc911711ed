#pragma once

#include <cctype>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace vesk {

// A failure with the exact message text that logs and callers show, and what callers branch
// on: its kind and, where one arrived, the HTTP status.
struct Error {
    enum class Kind {
        Other,           // nothing a caller tells apart from any other failure
        NoAnswer,        // no answer arrived: connection, name, TLS, redirect or URL failure
        TimedOut,        // no answer arrived before one of the request's time limits
        BodyIncomplete,  // the status and headers arrived, the body could not be read whole
        BodyTimedOut,    // the status and headers arrived, the body ran into a time limit
        BadNonce,        // the ACME authority refused the request's nonce; a retry may pass
    };

    Kind kind = Kind::Other;
    std::string message;
    // The status that arrived: for the body kinds, the answer's; for an ACME problem, the
    // problem's (the answer's when the document names none). Zero otherwise.
    long status = 0;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(Kind k, std::string msg, long httpStatus = 0)
        : kind(k), message(std::move(msg)), status(httpStatus) {}
    const std::string& what() const { return message; }

    // One of the request's time limits ended it, before or after the head.
    bool IsTimeout() const { return kind == Kind::TimedOut || kind == Kind::BodyTimedOut; }
    // The head arrived, the body did not arrive whole.
    bool IsIncompleteBody() const {
        return kind == Kind::BodyIncomplete || kind == Kind::BodyTimedOut;
    }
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
