#pragma once

// The request and response that every protocol (HTTP/1.x now, HTTP/2 over TLS later) hands to
// the one request handler. The handler knows nothing of the protocol or the stream.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/body/body.hpp"
#include "internal/error/error.hpp"

namespace vesk::net {

namespace asio = boost::asio;

// A reply's content; net sends it as it is held (from memory, or its sealed file).
using body::Body;
using body::SharedBody;

struct Request {
    std::string method;
    // The host exactly as the request carries it: the Host header, or the host of an
    // absolute-form target; port and letter case kept.
    std::string host;
    // The path of the target, percent-decoded; empty for an absolute-form target without one.
    std::string path;
    std::string target;         // the raw request target
    std::string remoteAddress;  // "ip:port" of the peer, "[ip]:port" for IPv6
};

// A body produced while it is sent: a file too large to hold, passed on as it arrives. The
// protocol pulls one piece at a time and writes it before asking for the next, so the producer
// never runs ahead of the client; destroying the source (the client gone, the reply done)
// abandons whatever it was still producing.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The body's length when known in advance: sent as Content-Length. Otherwise HTTP/1.1 sends
    // the body chunked, HTTP/1.0 until the connection closes, HTTP/2 in DATA frames.
    virtual std::optional<std::uint64_t> Length() const = 0;
    // The next piece, valid until the next call; an empty piece ends the body. An error ends
    // the reply short: the connection is closed (HTTP/1.x) or the stream reset (HTTP/2), so
    // the client cannot take a truncated body for a whole one.
    virtual asio::awaitable<Result<std::string_view>> Next() = 0;
};

struct Response {
    unsigned status = 200;
    // Header fields in the order set; SetHeader replaces a field of the same name (any case).
    std::vector<std::pair<std::string, std::string>> headers;
    // Shared, immutable content written to the peer without a copy; null means no body.
    SharedBody body;
    // Set instead of `body` for a body produced while it is sent.
    std::unique_ptr<BodySource> bodySource;

    void SetHeader(std::string_view name, std::string_view value);
    // The value of a field, or null when it is not set.
    const std::string* Header(std::string_view name) const;
};

// Fills in `response` for `request`. Runs on the connection's (or stream's) executor; an
// exception that escapes it ends only that connection (or stream).
using Handler = std::function<asio::awaitable<void>(const Request& request, Response& response)>;

namespace detail {

// Logs through the plain logger "`what`: <the exception's text>" for a fault that escaped a
// connection's or a stream's coroutine; nothing for a null `e`.
void LogUnexpectedFault(std::exception_ptr e, std::string_view what);

}  // namespace detail

}  // namespace vesk::net
