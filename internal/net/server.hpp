#pragma once

// TCP listener and the HTTP/1.x server. One coroutine per accepted connection; requests of a
// connection are answered one after another (keep-alive, pipelining).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "internal/error/error.hpp"
#include "internal/net/http.hpp"

namespace vesk::net {

// Opens a listening socket on "host:port" joined as text, the way the address reads: an empty
// host listens on all interfaces (IPv4 and IPv6), an IPv6 literal must be in brackets. The error
// is the platform's description of the failure (no prefix).
Result<asio::ip::tcp::acceptor> Listen(asio::io_context& io, std::string_view address);

// Accepts connections and serves plain HTTP/1.x on each with `handler` until accepting fails
// for good; returns that failure. Temporary accept failures are retried with back-off.
asio::awaitable<Error> ServeHttp(asio::ip::tcp::acceptor& acceptor, Handler handler);

}  // namespace vesk::net
