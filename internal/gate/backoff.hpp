#pragma once

// The pause after a failed certificate order for a name: the first failure keeps the name from
// ordering for `first`, each further one in a row doubles that up to `longest`, and a success
// forgets it. A name's failures are forgotten too once twice `longest` has passed since the last
// one, and the names kept are bounded by a byte budget (the oldest go first).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/cache/expiring_cache.hpp"

namespace vesk::gate {

class Backoff {
public:
    struct Options {
        std::chrono::nanoseconds first = std::chrono::minutes(1);
        std::chrono::nanoseconds longest = std::chrono::hours(1);
        uint64_t budgetBytes = 1 << 20;
        cache::NowFunction now = [] { return cache::Clock::now(); };
    };
    explicit Backoff(Options options);

    // Whether an order for `name` may start now.
    bool Allowed(std::string_view name);
    // Records a failed order for `name`; gives the time until the next may start and how many
    // have failed in a row.
    struct Pause {
        std::chrono::nanoseconds wait;
        int failures;
    };
    Pause Failed(const std::string& name);
    void Succeeded(std::string_view name);

private:
    struct State {
        int failures = 0;
        cache::Clock::time_point next;
    };
    const std::chrono::nanoseconds first_;
    const std::chrono::nanoseconds longest_;
    const cache::NowFunction now_;
    cache::ExpiringCache<State> failed_;
};

}  // namespace vesk::gate
