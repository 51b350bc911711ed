#include "internal/net/detail/http2_abuse.hpp"

namespace vesk::net::detail {

Http2AbuseMeter::Http2AbuseMeter(const Limits& limits, Clock::time_point now)
    : limits_(limits), resetTokens_(limits.resetBurst), resetStamp_(now) {}

bool Http2AbuseMeter::StreamOpened() {
    if (++runStreams_ < limits_.refusalSample) {
        return false;
    }
    bool most = runRefusals_ * 2 > runStreams_;
    runStreams_ = 0;
    runRefusals_ = 0;
    return most;
}

bool Http2AbuseMeter::Refused(Clock::time_point now) {
    ++runRefusals_;
    if (limits_.maxRefusals == 0) {
        return true;
    }
    if (refusals_.size() < limits_.maxRefusals) {
        refusals_.push_back(now);
        return false;
    }
    // The oldest of the last `maxRefusals`: this one is one more within the window than allowed.
    bool tooMany = now - refusals_[next_] < limits_.refusalWindow;
    refusals_[next_] = now;
    next_ = (next_ + 1) % refusals_.size();
    return tooMany;
}

bool Http2AbuseMeter::ClientReset(Clock::time_point now) {
    // Whole seconds refill the bucket; the rest of a second is kept for the next call.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - resetStamp_).count();
    if (seconds > 0) {
        std::uint64_t room = limits_.resetBurst - resetTokens_;
        std::uint64_t rate = limits_.resetsPerSecond;
        std::uint64_t elapsed = static_cast<std::uint64_t>(seconds);
        std::uint64_t gain = rate == 0 ? 0 : elapsed > room / rate ? room : elapsed * rate;
        resetTokens_ += gain;
        resetStamp_ += std::chrono::seconds(seconds);
    }
    if (resetTokens_ == 0) {
        return true;
    }
    --resetTokens_;
    return false;
}

}  // namespace vesk::net::detail
