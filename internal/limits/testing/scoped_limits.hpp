#pragma once

// Limits changed for one test: set on construction, the previous ones back on destruction.
// Construct it before the code under test starts (a fixture's first member).

#include <functional>

#include "internal/limits/limits.hpp"

namespace vesk::limits::testing {

class ScopedLimits {
public:
    explicit ScopedLimits(const std::function<void(Limits&)>& change) : saved_(Current()) {
        Limits changed = saved_;
        change(changed);
        SetForTest(changed);
    }
    ~ScopedLimits() { SetForTest(saved_); }
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;

    // Every client time limit set to `limit`.
    static std::function<void(Limits&)> ClientLimits(Duration limit) {
        return [limit](Limits& l) {
            l.requestHead = l.keepAliveIdle = l.tlsHandshake = l.http2Idle = l.send = limit;
        };
    }

private:
    Limits saved_;
};

}  // namespace vesk::limits::testing
