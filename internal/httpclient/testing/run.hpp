#pragma once

// Runs one coroutine to its end on a fresh event loop and returns its result (tests only).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace vesk::httpclient::testing {

template <typename T>
T RunAwaitable(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        if (e) {
            failure = e;
        } else {
            result.emplace(std::move(value));
        }
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace vesk::httpclient::testing
