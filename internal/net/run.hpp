#pragma once

// Running one operation to its end from a thread that is not (yet) an event loop's: start-up
// steps before the loops run, command-line tools, tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vesk::net {

namespace run_detail {

template <typename T>
struct Outcome {
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

template <typename T>
Outcome<T> run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    Outcome<T> outcome;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            outcome.failure = e;
            if (!e) outcome.value.emplace(true);
            io.stop();
        });
    } else {
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
            outcome.failure = e;
            if (!e) outcome.value.emplace(std::move(value));
            io.stop();
        });
    }
    io.restart();
    io.run();
    io.restart();
    // A loop that ran out of work before the task ended dropped it.
    if (!outcome.failure && !outcome.value) {
        throw std::logic_error("the operation was dropped before it completed");
    }
    return outcome;
}

}  // namespace run_detail

// Runs `task` on `io` from this thread until it completes and gives back its value; an
// exception that escapes the task is rethrown here, and std::logic_error thrown when `io` ran out
// of work with the task still waiting. Only this thread runs `io` meanwhile, and it stops with
// the task: other work queued on `io` stays there for its next run.
template <typename T>
T RunToCompletion(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto outcome = run_detail::run(io, std::move(task));
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

// The same, with an exception that escapes the task given to `onException`, whose value is
// returned instead.
template <typename T, typename OnException>
T RunToCompletion(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                  OnException onException) {
    auto outcome = run_detail::run(io, std::move(task));
    if (outcome.failure) return onException(outcome.failure);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

}  // namespace vesk::net
