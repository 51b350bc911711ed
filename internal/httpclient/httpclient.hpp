#pragma once

// Asynchronous outbound HTTP. A coroutine awaits a request and no I/O thread ever blocks.
// Connections are reused across requests; redirects are followed; the proxy variables
// (http_proxy, https_proxy, no_proxy, ...) apply. Requests run on libcurl's multi interface on
// the client's own threads, with the result posted back to the awaiting coroutine's executor;
// plain-HTTP GET and HEAD requests that no proxy applies to go over pooled keep-alive
// connections of the awaiting coroutine's own event loop instead, without that hand-off.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error/error.hpp"

namespace vesk::httpclient {

namespace asio = boost::asio;

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;
    // Covers connecting, redirects and reading the whole body; zero means no limit.
    std::chrono::milliseconds timeout{0};
    // The final answer's status line and fields must have arrived this long after the start
    // (zero: only `timeout` applies). Running into it is no answer.
    std::chrono::milliseconds headTimeout{0};
    // While the body is being read, no byte for this long fails it (zero: no limit). Time the
    // reader spends away, not asking for more, does not count.
    std::chrono::milliseconds bodyIdleTimeout{0};
    // Zero means libcurl's default.
    std::chrono::milliseconds connectTimeout{0};
    bool followRedirects = true;
    // The body is cut after this many bytes (zero: no limit), like reading through a limit.
    size_t maxBodyBytes = 0;
    // Sent as User-Agent when not empty; otherwise no User-Agent header is sent.
    std::string userAgent;
    // PEM bundle file to trust instead of the system store (empty: the system store).
    std::string caFile;
    // PEM certificates (text) to trust instead of the system store; lets a caller combine
    // several files or add to the system bundle. Empty: not used.
    std::string caPem;
    // When not empty, the server's certificate must be valid for this name instead of the URL's
    // host (the URL's host still goes out as SNI and Host).
    std::string tlsServerName;
};

struct Response {
    long status = 0;
    std::string reason;  // the reason phrase of the status line; empty on HTTP/2
    std::vector<httpclient::Header> headers;  // of the final answer, in order
    std::string body;
    std::string effectiveUrl;  // after redirects

    // The first value of a header field (case-insensitive name), or nullopt.
    std::optional<std::string_view> Header(std::string_view name) const;
    // Every value of a header field, in order.
    std::vector<std::string_view> Headers(std::string_view name) const;
};

// The body of an answer, read as it arrives. The sender runs at most a bounded amount ahead of
// the reader: bytes nobody asks for are not read from the connection. Destroying the reader
// before the end drops the transfer and closes its connection.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // The next piece, valid until the next call; an empty piece ends the body. A failure ends
    // it too: BodyIncomplete or BodyTimedOut with the answer's status, or NoAnswer when the
    // awaiting operation was cancelled.
    virtual asio::awaitable<Result<std::string_view>> Next() = 0;
};

// An answer whose head has arrived; `head.body` stays empty, the body comes from `body`.
struct Stream {
    Response head;
    std::unique_ptr<BodyReader> body;
};

// How plain-HTTP GET and HEAD requests travel.
enum class PlainHttp {
    OwnConnections,  // pooled per event loop; they end with the event loop, not the client
    Libcurl,         // like every other request
};

// What each event loop keeps of its own connections to one origin (host and port).
struct PoolLimits {
    // Open at once, idle or in use; a request beyond them waits, in turn, for one to be given
    // back or closed, within its head time limit.
    size_t open = 64;
    // Kept for reuse; a connection given back beyond them is closed.
    size_t idle = 16;
    // An idle connection is closed after this, before the server's own keep-alive ends it.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
};

class Client {
public:
    // `transferThreads` libcurl threads share the requests; a calling thread keeps to one.
    // While a client exists, the idle connections of our own are the first that the accept
    // loop closes when the process runs out of descriptors.
    explicit Client(unsigned transferThreads = 1, PlainHttp plainHttp = PlainHttp::OwnConnections,
                    PoolLimits poolLimits = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one request. Completes on the awaiting coroutine's executor. Thread-safe. A failure
    // is of kind NoAnswer or TimedOut before the head, BodyIncomplete or BodyTimedOut (with the
    // status that arrived) after it. When the awaiting operation is cancelled (per-operation
    // cancellation), the transfer is dropped and the result is a NoAnswer failure.
    asio::awaitable<Result<Response>> Send(Request request);

    // Sends one request and completes once the final answer's head has arrived; the body is
    // then read through the stream's reader, on the same executor. Same failures, time limits
    // and cancellation as Send, which is this read to the end (`maxBodyBytes` applies to Send
    // only).
    asio::awaitable<Result<Stream>> Open(Request request);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::httpclient
