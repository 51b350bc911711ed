#pragma once

// Runs one coroutine to its end on a fresh event loop and returns its result, and builds the
// plain GET request most tests send (tests only).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "internal/httpclient/httpclient.hpp"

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

// A GET request for `url` with every other field at its default.
inline Request GetRequest(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

}  // namespace vesk::httpclient::testing
