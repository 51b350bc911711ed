#pragma once

// Running event loops on the test's own thread (tests only): one coroutine to its end on a
// fresh loop, or a loop until a condition holds.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <utility>

#include "internal/net/run.hpp"

namespace vesk::net::testing {

// Runs `work` on a fresh event loop and returns its result (rethrows what escapes it), once
// the loop has also run everything the work left queued.
template <typename T>
T RunAwaitable(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    if constexpr (std::is_void_v<T>) {
        RunToCompletion(io, std::move(work));
        io.run();
    } else {
        T result = RunToCompletion(io, std::move(work));
        io.run();
        return result;
    }
}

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
