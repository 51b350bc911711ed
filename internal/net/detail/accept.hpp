#pragma once

// The accept loop's pure parts, kept apart so they can be tested without sockets.

#include <boost/system/error_code.hpp>
#include <chrono>

namespace vesk::net::detail {

// Whether an accept failure may pass (a full descriptor table, a connection that died in the
// queue, a memory shortage) so the loop should wait and retry, rather than end serving.
bool IsTemporaryAcceptError(const boost::system::error_code& ec);

// The wait before the next accept after temporary failures: 5 ms, doubling after each further
// failure, at most 1 s; a success starts it over.
class AcceptBackoff {
public:
    std::chrono::milliseconds Next() {
        delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kMax);
        return delay_;
    }
    void Reset() { delay_ = std::chrono::milliseconds(0); }

    static constexpr std::chrono::milliseconds kFirst{5};
    static constexpr std::chrono::milliseconds kMax{1000};

private:
    std::chrono::milliseconds delay_{0};
};

}  // namespace vesk::net::detail
