#pragma once

// TCP listener and the HTTP/1.x server. Requests of a connection are answered one after another
// (keep-alive, pipelining), each exchange a coroutine; between them an idle connection is a
// small object waiting for its socket to become readable.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/error/error.hpp"
#include "internal/net/event_loops.hpp"
#include "internal/net/executor.hpp"
#include "internal/net/http.hpp"
#include "internal/net/http1.hpp"

namespace vesk::net {

// Opens a listening socket on "host:port" joined as text, as Go's net.Listen("tcp", ...) does:
// an empty or wildcard host listens on all interfaces (IPv4 and IPv6 through one dual-stack
// socket), an IPv6 literal must be in brackets, a host name is resolved (blocking: call it at
// start-up, not on an I/O thread), the port is a number or a service name. Its connections
// come with Nagle off and TCP keep-alive probes every 15 s. The error is the platform's
// description of the failure in Go's words, e.g. "listen tcp 127.0.0.1:8888: bind: address
// already in use" or "listen tcp: address ::1:8888: too many colons in address".
Result<asio::ip::tcp::acceptor> Listen(asio::io_context& io, std::string_view address);

// Takes over one accepted connection and starts serving it on the socket's executor; returns at
// once. `remoteAddress` is the peer as "ip:port" or "[ip]:port".
using ConnectionStarter = std::function<void(TcpSocket socket, std::string remoteAddress)>;

// Serves one accepted connection in a coroutine; `remoteAddress` as for ConnectionStarter.
using ConnectionServer =
    std::function<asio::awaitable<void>(TcpSocket socket, std::string remoteAddress)>;

// Starts `serve` for each connection in a coroutine of its own, on the connection's executor; a
// fault that escapes it is logged.
ConnectionStarter SpawnEach(ConnectionServer serve);

// The accept loop shared by every listener: accepts connections until accepting fails for good
// and returns that failure; hands each connection (as Listen made it) to `start`
// (SpawnEach: a coroutine of its own). A temporary failure is logged as "http: Accept error:
// %v; retrying in %v", and the next attempt waits 5 ms, doubling after each further failure up
// to 1 s; a success starts the wait over at 5 ms. Out of descriptors, after the log line and
// before the wait, it gives descriptors back so that the retry finds room: what the registered
// reclaimers hold spare (net/reclaim.hpp) on every loop, or when that frees none, connections
// that wait for their peers (idle ones, then those in a request head or TLS handshake, oldest
// first, a few per loop); the failure is logged and waited for whether or not there was
// something to close.
// A full table with no client in the listener's queue is no failure: the loop waits for the
// next client then, without a log line and without closing anything.
// Connections go to the loops of `loops` in turn, `start` called on the connection's loop, or
// stay on the acceptor's io_context.
asio::awaitable<Error> AcceptLoop(asio::ip::tcp::acceptor& acceptor, ConnectionStarter start,
                                  EventLoops* loops = nullptr);

// Closes a connection after the server answered a bad request itself: stops sending, drops
// what the peer still sends for a short while (closing on unread input would reset the
// connection and could destroy the reply in flight), then closes.
asio::awaitable<void> CloseAfterReject(TcpSocket& socket);

// Closes a connection with a reset instead of a clean end, for a reply that was cut short.
void CloseWithReset(TcpSocket& socket);

// Accepts connections and serves plain HTTP/1.x on each with `handler` until accepting fails for
// good; returns that failure. From a balancer the loop's limits list, a PROXY header comes
// before the first request, within its head limit, and names the client (net/proxy_protocol.hpp).
// Temporary accept failures are logged and retried with back-off. The acceptor must belong to an
// io_context and outlive the call.
asio::awaitable<Error> ServeHttp(asio::ip::tcp::acceptor& acceptor, Handler handler,
                                 Http1Options options = {}, EventLoops* loops = nullptr);

// Drains the connections of every loop of `loops` (DrainConnections, on each loop) and
// completes on the calling coroutine's executor once all have ended, or once `limit` has passed
// since the drain began: the connections still open are closed then. `began` is called with
// the connections open when every loop has begun. Returns how many were closed at the limit.
asio::awaitable<std::size_t> DrainAll(EventLoops& loops, std::chrono::milliseconds limit,
                                      std::function<void(std::size_t open)> began);

}  // namespace vesk::net
