#pragma once

// The count of what an HTTP/2 client makes the server do for nothing: streams the server has
// to refuse or reset for the client's fault, and streams the client resets itself. Each is
// cheap alone and costs a core when repeated; the meter says when a connection has had enough.
// Time is a parameter, so the rules are exact and testable without a clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::net::detail {

class Http2AbuseMeter {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // More than `maxRefusals` refusals within `refusalWindow` are too many...
        std::size_t maxRefusals;
        std::chrono::milliseconds refusalWindow;
        // ...and so is more than half of a run of `refusalSample` streams refused.
        std::size_t refusalSample;
        // Client resets: `resetBurst` at once, then `resetsPerSecond` (a token bucket).
        std::uint64_t resetBurst;
        std::uint64_t resetsPerSecond;
    };

    Http2AbuseMeter(const Limits& limits, Clock::time_point now);

    // The client opened a stream; true when that ends a run of streams most of which were
    // refused.
    bool StreamOpened();
    // The server refused or reset a stream for the client's fault; true when that is too many
    // for the time.
    bool Refused(Clock::time_point now);
    // The client reset a stream; true when it resets faster than the bucket refills.
    bool ClientReset(Clock::time_point now);

private:
    Limits limits_;
    // When the last refusals came, oldest at `next_` once full; empty until the first one, so
    // a well-behaved connection holds no allocation.
    std::vector<Clock::time_point> refusals_;
    std::size_t next_ = 0;
    std::size_t runStreams_ = 0;
    std::size_t runRefusals_ = 0;
    std::uint64_t resetTokens_;
    Clock::time_point resetStamp_;
};

}  // namespace vesk::net::detail
