#pragma once

// Plain-HTTP GET and HEAD requests over keep-alive connections of our own, on the awaiting
// coroutine's event loop: no hand-off to a transfer thread and no per-request libcurl state,
// which is what a page revalidation per visitor request can afford. Idle connections are pooled
// per event loop and origin. Everything else (TLS, proxies, request bodies) stays with libcurl.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <functional>
#include <optional>
#include <string>

#include "internal/httpclient/httpclient.hpp"

namespace vesk::httpclient::direct {

// Where an http:// URL points, in the forms a request needs.
struct Target {
    std::string host;        // to connect to: a name or an address without brackets
    std::string port;        // digits
    std::string origin;      // the connection pool's key
    std::string hostHeader;  // the Host field's value
    std::string path;        // path and query, as they go on the request line
    bool numericHost = false;
    bool loopback = false;
};

// The target of `request` when it may go over a direct connection: GET or HEAD without a body,
// to an http:// URL without credentials, whose host no proxy variable would send through a
// proxy. Otherwise nullopt.
std::optional<Target> Route(const Request& request);

// Where requests that stop being eligible go (a redirect to https://, say).
using Elsewhere = std::function<asio::awaitable<Result<Stream>>(Request)>;

// Sends a request to the target that Route gave for it. Same outcomes and failure kinds as
// Client::Open; a connection that the server closed while it was idle is replaced once,
// transparently. The reader holds the connection: it goes back to the pool only when the body
// was read whole and the connection can carry another request. With `limits.open` connections
// to the origin open on this loop, the request waits for one within its head time limit.
asio::awaitable<Result<Stream>> Open(Request request, Target target, Elsewhere elsewhere,
                                     PoolLimits limits);

// Closes the idle connections of the event loop that runs `context`; returns how many. Call on
// that loop's thread.
size_t CloseIdle(asio::execution_context& context);

}  // namespace vesk::httpclient::direct
