#pragma once

// The HTTP/1.x connection loop, written once for any stream (a TCP socket now, a TLS stream
// over one later): it reads requests one after another, answers bad ones itself, hands good
// ones to the protocol-independent handler and writes each response with one gather write.

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/log/log.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/net/connection_watch.hpp"
#include "internal/net/detail/http1_codec.hpp"
#include "internal/net/event_loops.hpp"
#include "internal/net/http.hpp"

namespace vesk::net {

namespace beast = boost::beast;

struct Http1Options {
    // The largest request head (request line and header fields) the server reads; a larger
    // one is answered 431.
    std::uint32_t maxHeaderBytes = 64 * 1024;
    // false: every reply ends its connection ("Connection: close"), whatever the client asked.
    bool keepAlive = true;
    // false: the exchanges stay out of the request counters (the operators' own listener).
    bool counted = true;
};

// How a connection's HTTP/1.x exchange ended, so the caller can close its stream fittingly.
enum class Http1End {
    PeerGone,  // the peer closed, reset or sent a truncated request: nothing more to say
    Close,     // the exchange is over (Connection: close, HTTP/1.0, or a handler fault)
    Rejected,  // the server answered a bad request itself; unread input may follow
    // A streamed body failed midway: the connection must end without a clean close (a reset,
    // no TLS close_notify), so the client cannot take what arrived for the whole body.
    Cut,
    // The last reply is out and nothing more has arrived: call again once the stream is
    // readable. Waiting outside keeps an idle connection down to what its caller keeps (a
    // small object for a plain socket, a small frame for TLS), with no read buffer and no
    // request state.
    Idle,
};

namespace detail {

// Reads are at least this large, so small requests need one read; the buffer grows by
// doubling for larger heads, up to the head limit.
inline constexpr std::size_t kMinRead = 512;
inline constexpr std::size_t kMaxRead = 64 * 1024;

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Whether a read failed because of what the peer sent, rather than the peer going away.
inline bool isParseError(const beast::error_code& ec) {
    namespace http = beast::http;
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A plain socket in non-blocking mode, which can be written to straight away.
template <class Stream>
concept DirectWritable = requires(Stream& s, beast::error_code& ec, asio::const_buffer b) {
    { s.non_blocking() } -> std::convertible_to<bool>;
    s.write_some(b, ec);
    typename Stream::protocol_type;
};

// Writes what the socket takes right now, without a trip through the event loop: a reply
// usually fits the send buffer whole, so this saves the reactor's queueing and the wake-up of
// another I/O thread. Returns the bytes written; 0 for streams that cannot do this. A stream
// with write_now (TLS) writes through it; what it did not finish must be offered again from
// the same byte on.
template <class Stream, class Buffers>
std::size_t writeNow(Stream& stream, const Buffers& buffers, beast::error_code& ec) {
    if constexpr (requires { stream.write_now(buffers, ec); }) {
        return stream.write_now(buffers, ec);
    } else if constexpr (DirectWritable<Stream>) {
        if (stream.non_blocking()) {
            std::size_t n = stream.write_some(buffers, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
            }
            return n;
        }
    }
    return 0;
}

// Reads what a stream with read_now (TLS) has for `buffers` right now, without a trip through
// the event loop: behind that trip the request would wait for every handshake and reply the
// loop has ready. Returns the bytes read; 0 when the stream would wait, or cannot do this.
template <class Stream, class Buffers>
std::size_t readNow(Stream& stream, const Buffers& buffers, beast::error_code& ec) {
    if constexpr (requires { stream.read_now(buffers, ec); }) {
        return stream.read_now(buffers, ec);
    }
    return 0;
}

// Writes `buffers` from byte `done` on, asynchronously. With a watch, a client that takes no
// bytes for the send limit is dropped; each write that makes progress starts it over.
template <class Stream, class Buffers>
asio::awaitable<beast::error_code> writeRest(Stream& stream, const Buffers& buffers,
                                             std::size_t done, ConnectionWatch* watch = nullptr) {
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(done);
    beast::error_code ec;
    while (asio::buffer_size(rest) > 0) {
        if (watch != nullptr) {
            watch->Set(ConnectionWatch::Phase::Send);
        }
        auto [wec, n] = co_await stream.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
        if (wec) {
            ec = wec;
            break;
        }
        rest.consume(n);
    }
    if (watch != nullptr) {
        watch->Set(ConnectionWatch::Phase::None);
    }
    co_return ec;
}

// Writes `buffers` whole: directly what the socket takes, the rest asynchronously.
template <class Stream, class Buffers>
asio::awaitable<beast::error_code> writeAll(Stream& stream, const Buffers& buffers,
                                            ConnectionWatch* watch = nullptr) {
    beast::error_code ec;
    std::size_t done = writeNow(stream, buffers, ec);
    if (ec || done == asio::buffer_size(buffers)) {
        co_return ec;
    }
    co_return co_await writeRest(stream, buffers, done, watch);
}

// Whether `body` goes to `stream` with sendfile: a plain non-blocking socket and a body in a
// file.
template <class Stream>
bool sendsFile(Stream& stream, const Body& body) {
    if constexpr (DirectWritable<Stream>) {
        return body.fd() >= 0 && stream.non_blocking();
    } else {
        return false;
    }
}

// Sends `head`, then `body` from its file, on a plain non-blocking socket: the head is held
// back (MSG_MORE) to go out in one segment with the body's start, and the kernel sends the body
// from the file's pages. With a watch, a client that takes no bytes for the send limit is
// dropped.
template <class Stream>
asio::awaitable<beast::error_code> sendFileBody(Stream& stream, std::string_view head,
                                                const Body& body, ConnectionWatch* watch) {
    beast::error_code ec;
    if constexpr (DirectWritable<Stream>) {
        const int socket = stream.native_handle();
        off_t offset = 0;
        const auto size = static_cast<off_t>(body.size());
        for (;;) {
            ssize_t n;
            if (!head.empty()) {
                n = ::send(socket, head.data(), head.size(),
                           MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    head.remove_prefix(static_cast<std::size_t>(n));
                }
            } else {
                n = ::sendfile(socket, body.fd(), &offset, static_cast<std::size_t>(size - offset));
                if (n == 0) {
                    ec = asio::error::eof;  // the file is sealed: cannot happen
                    break;
                }
            }
            if (head.empty() && offset == size) {
                break;
            }
            if (n > 0 || errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                ec.assign(errno, boost::system::system_category());
                break;
            }
            if (watch != nullptr) {
                watch->Set(ConnectionWatch::Phase::Send);
            }
            auto [wec] =
                co_await stream.async_wait(Stream::wait_write, asio::as_tuple(asio::use_awaitable));
            if (wec) {
                ec = wec;
                break;
            }
        }
        if (watch != nullptr && watch->Current() != ConnectionWatch::Phase::None) {
            watch->Set(ConnectionWatch::Phase::None);
        }
    }
    co_return ec;
}

// How sending a streamed body ended.
enum class SourceEnd { Done, PeerGone, Cut };

// Sends `head`, then the body `source` produces, one piece at a time: each piece is written
// before the next is asked for. `chunked` frames the pieces as HTTP/1.1 chunks. A source that
// fails, or yields more or fewer bytes than its Length() says, cuts the reply short.
template <class Stream>
asio::awaitable<SourceEnd> writeSourceBody(Stream& stream, std::string_view head,
                                           BodySource& source, bool chunked,
                                           ConnectionWatch* watch) {
    const std::optional<std::uint64_t> length = source.Length();
    std::uint64_t sent = 0;
    char chunkLine[24];
    for (;;) {
        Result<std::string_view> piece = co_await source.Next();
        if (!piece) {
            co_return SourceEnd::Cut;
        }
        std::string_view data = *piece;
        bool last = data.empty();
        if (length && (data.size() > *length - sent || (last && sent != *length))) {
            co_return SourceEnd::Cut;
        }
        sent += data.size();
        std::array<asio::const_buffer, 4> buffers{asio::buffer(head), asio::const_buffer(),
                                                  asio::buffer(data), asio::const_buffer()};
        if (chunked) {
            if (last) {
                buffers[1] = asio::buffer("0\r\n\r\n", 5);
            } else {
                char* end = std::to_chars(chunkLine, chunkLine + 16, data.size(), 16).ptr;
                *end++ = '\r';
                *end++ = '\n';
                buffers[1] = asio::buffer(chunkLine, static_cast<std::size_t>(end - chunkLine));
                buffers[3] = asio::buffer("\r\n", 2);
            }
        }
        if (asio::buffer_size(buffers) > 0 && co_await writeAll(stream, buffers, watch)) {
            co_return SourceEnd::PeerGone;
        }
        head = {};
        if (last) {
            co_return SourceEnd::Done;
        }
    }
}

// Feeds the parser from the buffer and the stream until the head (or, with `whole`, the whole
// message) is parsed. end_of_stream means the peer closed before sending anything. The watch,
// if any, learns that the request has begun to arrive.
template <class Stream>
asio::awaitable<beast::error_code> readRequestPart(Stream& stream, beast::flat_buffer& buffer,
                                                   RequestParser& parser, bool whole,
                                                   ConnectionWatch* watch) {
    auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
    for (;;) {
        if (done()) {
            co_return beast::error_code{};
        }
        if (!parser.got_some()) {
            // RFC 9112 2.2: empty lines before a request line are ignored (some clients send
            // an extra CRLF after a body).
            auto data = buffer.data();
            const char* bytes = static_cast<const char*>(data.data());
            std::size_t blank = 0;
            while (blank < data.size() && (bytes[blank] == '\r' || bytes[blank] == '\n')) {
                ++blank;
            }
            buffer.consume(blank);
        }
        if (buffer.size() > 0) {
            beast::error_code ec;
            std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != beast::http::error::need_more) {
                co_return ec;
            }
            if (!ec && (used > 0 || done())) {
                continue;
            }
        }
        std::size_t room = buffer.max_size() - buffer.size();
        if (room == 0) {
            co_return beast::http::error::header_limit;
        }
        std::size_t want =
            std::min({std::clamp(buffer.capacity() - buffer.size(), kMinRead, kMaxRead), room});
        beast::error_code ec;
        std::size_t n = readNow(stream, buffer.prepare(want), ec);
        if (n == 0 && !ec) {
            std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(want),
                                                              asio::as_tuple(asio::use_awaitable));
        }
        if (ec == asio::error::eof) {
            if (!parser.got_some()) {
                co_return beast::http::error::end_of_stream;
            }
            beast::error_code eofEc;
            parser.put_eof(eofEc);
            co_return eofEc ? eofEc : beast::error_code(beast::http::error::partial_message);
        }
        if (ec) {
            co_return ec;
        }
        buffer.commit(n);
        if (watch != nullptr) {
            watch->SetAwaitingRequest(false);
        }
    }
}

}  // namespace detail

// Serves HTTP/1.x requests on `stream` until the exchange ends; never throws for anything the
// peer or the handler does. `alreadyRead` holds bytes of the stream that the caller read before
// (a protocol check, say); they come first. It, `handler`, `remoteAddress` ("ip:port", for the
// fault log line) and `options` must outlive the call. Runs on the stream's executor. With a
// watch, set to its head phase by the caller for the first request, the connection's time
// limits apply: each further request's head (and body) from its first byte, each reply's
// sending; the handler has none. Once the server stops (the watch's Draining), the reply in
// progress is the connection's last.
template <class Stream>
asio::awaitable<Http1End> ServeHttp1(Stream& stream, const Handler& handler,
                                     std::string_view remoteAddress, const Http1Options& options,
                                     std::string_view alreadyRead = {},
                                     ConnectionWatch* watch = nullptr) {
    using Phase = ConnectionWatch::Phase;
    auto setPhase = [watch](Phase phase) {
        if (watch != nullptr && watch->Current() != phase) {
            watch->Set(phase);
        }
    };
    auto draining = [watch] { return watch != nullptr && watch->Draining(); };
    namespace http = beast::http;
    detail::Http1StateLease state;
    beast::flat_buffer& buffer = state->buffer;
    buffer.max_size(options.maxHeaderBytes + detail::kMaxRead);
    if (alreadyRead.size() > buffer.max_size()) {
        co_await detail::writeAll(
            stream, asio::buffer(detail::RejectionReply(detail::Rejection::HeaderTooLarge)));
        co_return Http1End::Rejected;
    }
    if (!alreadyRead.empty()) {
        auto room = buffer.prepare(alreadyRead.size());
        std::memcpy(room.data(), alreadyRead.data(), alreadyRead.size());
        buffer.commit(alreadyRead.size());
    }
    detail::RequestHead& head = state->head;
    std::optional<detail::RequestParser>& parser = state->parser;
    Request& request = state->request;
    request.remoteAddress.assign(remoteAddress);
    Response& response = state->response;
    std::string& responseHead = state->responseHead;

    auto reject = [&](detail::Rejection rejection) -> asio::awaitable<Http1End> {
        co_await detail::writeAll(stream, asio::buffer(detail::RejectionReply(rejection)), watch);
        co_return Http1End::Rejected;
    };

    for (;;) {
        setPhase(Phase::Head);  // a pipelined request: its first byte is here
        head.Clear();
        parser.emplace(head);
        parser->header_limit(options.maxHeaderBytes);
        parser->body_limit(boost::none);  // bodies are thrown away as they arrive
        parser->eager(false);             // stop after the head so it is checked first

        beast::error_code ec =
            co_await detail::readRequestPart(stream, buffer, *parser, false, watch);
        if (ec) {
            if (detail::isParseError(ec)) {
                auto data = buffer.data();
                co_return co_await reject(detail::RejectionForParseError(
                    ec, std::string_view(static_cast<const char*>(data.data()), data.size())));
            }
            co_return Http1End::PeerGone;
        }
        if (auto rejection = detail::InterpretHead(head, request)) {
            co_return co_await reject(*rejection);
        }
        if (!parser->is_done()) {
            if (head.expectContinue && head.version >= 11 && buffer.size() == 0) {
                if (co_await detail::writeAll(stream, asio::buffer(detail::kContinue), watch)) {
                    co_return Http1End::PeerGone;
                }
                setPhase(Phase::Head);
            }
            parser->eager(true);
            ec = co_await detail::readRequestPart(stream, buffer, *parser, true, watch);
            if (ec) {
                if (detail::isParseError(ec)) {
                    co_return co_await reject(detail::Rejection::BadRequest);
                }
                co_return Http1End::PeerGone;
            }
        }
        setPhase(Phase::None);
        bool keepAlive = options.keepAlive && parser->keep_alive();
        bool headRequest = head.method == "HEAD";

        response.status = 200;
        response.headers.clear();
        response.body.reset();
        response.bodySource.reset();
        bool withBody = false;
        const auto started = std::chrono::steady_clock::now();
        try {
            co_await handler(request, response);
            if (response.bodySource && !response.bodySource->Length() && head.version < 11) {
                keepAlive = false;  // the body ends with the connection
            }
            if (draining()) {
                keepAlive = false;  // the server stops: this reply is the connection's last
            }
            withBody = detail::WriteResponseHead(responseHead, response, head.version, keepAlive,
                                                 headRequest);
        } catch (const std::exception& e) {
            log::Plain("http: panic serving {}: {}", remoteAddress, e.what());
            co_return Http1End::Close;
        } catch (...) {
            log::Plain("http: panic serving {}: {}", remoteAddress, "unknown exception");
            co_return Http1End::Close;
        }

        // What the request logged goes out with the lines of the other replies of this pass.
        FlushLinesSoon(stream.get_executor());
        const std::uint64_t replyBytes =
            responseHead.size() + (!withBody             ? 0
                                   : response.body       ? response.body->size()
                                   : response.bodySource ? response.bodySource->Length().value_or(0)
                                                         : 0);

        if (response.bodySource && withBody) {
            bool chunked = !response.bodySource->Length() && head.version >= 11;
            detail::SourceEnd sent = co_await detail::writeSourceBody(
                stream, responseHead, *response.bodySource, chunked, watch);
            response.bodySource.reset();
            if (sent == detail::SourceEnd::Cut) {
                co_return Http1End::Cut;
            }
            if (sent == detail::SourceEnd::PeerGone) {
                co_return Http1End::PeerGone;
            }
        } else if (withBody && detail::sendsFile(stream, *response.body)) {
            beast::error_code wec =
                co_await detail::sendFileBody(stream, responseHead, *response.body, watch);
            response.body.reset();
            if (wec) {
                co_return Http1End::PeerGone;
            }
        } else {
            response.bodySource.reset();  // HEAD, 204, 304: the head says it all
            // The common case, a reply the socket takes whole, is written without a coroutine
            // frame for the write.
            beast::error_code wec;
            std::array<asio::const_buffer, 2> buffers{
                asio::buffer(responseHead),
                withBody ? asio::buffer(response.body->data(), response.body->size())
                         : asio::const_buffer()};
            std::size_t total = buffers[0].size() + buffers[1].size();
            std::size_t written = detail::writeNow(stream, buffers, wec);
            if (!wec && written < total) {
                wec = co_await detail::writeRest(stream, buffers, written, watch);
            }
            response.body.reset();
            if (wec) {
                co_return Http1End::PeerGone;
            }
        }
        if (options.counted) {
            // A TLS stream is the one that cannot be written to directly.
            metrics::CountRequest(metrics::Protocol::Http1, !detail::DirectWritable<Stream>,
                                  response.status, std::chrono::steady_clock::now() - started);
            metrics::CountBytesSent(metrics::Protocol::Http1, replyBytes);
        }
        // A stop that began while the reply was sent ends the connection after it.
        if (!keepAlive || draining()) {
            co_return Http1End::Close;
        }
        if (buffer.size() == 0) {
            co_return Http1End::Idle;
        }
    }
}

namespace detail {

// Waits until `stream` has something to read (or the peer closed); completes with its error
// in a tuple. A stream that buffers the peer's bytes itself (TLS) says so through WaitReadable.
// No coroutine of its own: an idle connection waits in the frame of its caller.
template <class Stream>
auto waitReadable(Stream& stream) {
    if constexpr (requires { stream.WaitReadable(); }) {
        return stream.WaitReadable();
    } else {
        return stream.async_wait(Stream::wait_read, asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace detail

// ServeHttp1 for a whole connection: between requests the connection waits for readability
// here, in a small frame, instead of inside the HTTP/1.x loop. With a watch (its head phase
// set by the caller), an idle connection is closed after the keep-alive limit.
template <class Stream>
asio::awaitable<Http1End> ServeHttp1Connection(Stream& stream, const Handler& handler,
                                               std::string_view remoteAddress,
                                               const Http1Options& options,
                                               ConnectionWatch* watch = nullptr) {
    for (;;) {
        Http1End end = co_await ServeHttp1(stream, handler, remoteAddress, options, {}, watch);
        if (end != Http1End::Idle) {
            co_return end;
        }
        if (watch != nullptr) {
            watch->Set(ConnectionWatch::Phase::KeepAlive);
        }
        auto [waited] = co_await detail::waitReadable(stream);
        if (waited) {
            co_return Http1End::PeerGone;
        }
        if (watch != nullptr) {
            watch->Set(ConnectionWatch::Phase::Head);
        }
    }
}

}  // namespace vesk::net
