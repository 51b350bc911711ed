#pragma once

// Runs an event loop on the test's thread until a condition holds, for tests that drive the
// connection code on one loop with no threads of their own.

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace vesk::net::testing {

// Runs `io` until `done()` holds; false when it still does not after `bound` (a harness bound
// for giving up on a hang, not a time limit on the code under test). A loop that runs out of
// work (a read the test holds, say) is started again, so the condition decides.
template <class Predicate>
bool RunUntil(boost::asio::io_context& io, Predicate done,
              std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        if (io.stopped()) {
            io.restart();
        }
        io.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace vesk::net::testing
