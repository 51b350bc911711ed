/*
 * Remembers for each failed name its run of failures and when it may next order, in a cache that
 * drops old entries; a name without an entry may order at once.
 */
#include "internal/gate/backoff.hpp"

#include <algorithm>

namespace vesk::gate {

Backoff::Backoff(Options options)
    : first_(options.first),
      longest_(std::max(options.longest, options.first)),
      now_(options.now),
      failed_({.expiry = 2 * longest_,
               .sweepInterval = longest_,
               .budgetBytes = options.budgetBytes,
               .now = options.now}) {}

bool Backoff::Allowed(std::string_view name) {
    auto state = failed_.Get(name);
    return !state || now_() >= state->next;
}

Backoff::Pause Backoff::Failed(const std::string& name) {
    State state = failed_.Get(name).value_or(State{});
    ++state.failures;
    std::chrono::nanoseconds wait = first_;
    // Stops doubling once the longest is reached: with 1 min and 1 h, the seventh failure makes 64
    // min, then cut to 60.
    for (int i = 1; i < state.failures && wait < longest_; ++i) wait *= 2;
    wait = std::min(wait, longest_);
    state.next = now_() + std::chrono::duration_cast<cache::Clock::duration>(wait);
    failed_.Set(name, state);
    return {wait, state.failures};
}

void Backoff::Succeeded(std::string_view name) { failed_.Remove(name); }

}  // namespace vesk::gate
