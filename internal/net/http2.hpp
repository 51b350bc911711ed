#pragma once

// The HTTP/2 connection loop (RFC 9113), written once for any stream (the TLS stream after ALPN
// "h2"; a plain socket in tests), with the same Handler, Request and Response as HTTP/1.x.
// nghttp2 does the framing, HPACK and flow control inside detail::Http2Session, which knows no
// stream; this header only moves bytes between that session and the stream: a read loop that
// feeds it, and a writer that sends what it has queued, many frames in one gather write.
//
// Each request runs the handler in a coroutine of its own on the connection's executor, so a
// slow request holds up no other stream. A handler that is still running when its stream is
// reset, or when the connection ends, runs to its end and its response is dropped.
//
// Limits per connection (Http2Options; the defaults):
//  - 250 concurrent streams, advertised as SETTINGS_MAX_CONCURRENT_STREAMS. nghttp2 refuses a
//    stream past them with RST_STREAM REFUSED_STREAM while the peer has not acknowledged the
//    setting, and ends the connection with GOAWAY PROTOCOL_ERROR once it has. Handlers of
//    streams the peer has reset count until they end: with 250 of them running, a new
//    request is refused (REFUSED_STREAM), so resetting streams cannot pile up handlers. A
//    request reset within the same read never starts its handler.
//  - 64 KiB of request header fields (name + value + 32 bytes each, as RFC 9113 counts them),
//    advertised as SETTINGS_MAX_HEADER_LIST_SIZE; a larger request is answered 431 without
//    reaching the handler, the rest of its fields counted but not kept. Past twice the limit
//    the stream is reset (RST_STREAM ENHANCE_YOUR_CALM) and the rest of its block is only
//    decoded for the table, unchecked and unseen: an HPACK bomb (a big field in the table,
//    named thousands of times by one byte each) costs no more than a request. The HPACK dynamic
//    table stays at the default 4 KiB.
//  - a header block continues over at most 8 CONTINUATION frames; a 9th ends the connection
//    (GOAWAY ENHANCE_YOUR_CALM).
//  - 32 entries per SETTINGS frame; 1000 SETTINGS and PING acknowledgements waiting to be sent
//    (a peer that keeps asking without reading): past either, GOAWAY ENHANCE_YOUR_CALM.
//  - streams the server refuses or resets for the client's fault (a header list past the
//    limit, an invalid request, a stream refused, a stream error): more than 10 within a
//    second, or more than half of a run of 100 streams, end the connection with GOAWAY
//    ENHANCE_YOUR_CALM. A 431 or 400 answer counts as a refusal; resets for the server's own
//    faults (INTERNAL_ERROR) do not.
//  - stream resets by the peer: 1000 at once, then 33 a second (a token bucket); past it,
//    GOAWAY ENHANCE_YOUR_CALM (rapid reset).
//  - stream and connection windows of 64 KiB for request bodies, which are dropped as they
//    arrive; their window is given back as they arrive, so an upload never stalls.
//  - frames of at most 16 KiB each way (the protocol's default).
//  - once the connection is condemned (a protocol error or a flood), its last frames get one
//    second to leave before the connection ends.
// When the server stops (the watch's Draining), the connection sends its two GOAWAYs (Drain)
// and ends once the streams it took are answered.
// Time limits, with a watch: a connection on which the server has nothing in progress (no
// handler running, no reply being sent; streams whose requests are still arriving count as
// nothing) is closed after the HTTP/2 idle limit, counted from when it became so; a client that
// takes no reply bytes (nor opens the windows for them) for the send limit is dropped.

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/log/log.hpp"
#include "internal/net/connection_watch.hpp"
#include "internal/net/detail/http1_codec.hpp"
#include "internal/net/detail/http2_abuse.hpp"
#include "internal/net/detail/http2_memory.hpp"
#include "internal/net/event_loops.hpp"
#include "internal/net/executor.hpp"
#include "internal/net/http.hpp"
#include "internal/net/http1.hpp"

namespace vesk::net {

struct Http2Options {
    std::uint32_t maxConcurrentStreams = 250;
    std::uint32_t maxHeaderListBytes = 64 * 1024;
    // The stream window for request bodies, advertised as SETTINGS_INITIAL_WINDOW_SIZE.
    std::uint32_t initialWindowBytes = 65535;
    std::size_t maxSettingsEntries = 32;
    std::size_t maxOutboundAcks = 1000;
    std::size_t maxContinuations = 8;
    // Refusals: more than maxRefusals within refusalWindow, or more than half of a run of
    // refusalSample streams, end the connection.
    std::size_t maxRefusals = 10;
    std::chrono::milliseconds refusalWindow{1000};
    std::size_t refusalSample = 100;
    // Resets by the client: a token bucket.
    std::uint64_t resetBurst = 1000;
    std::uint64_t resetsPerSecond = 33;
    // How long a condemned connection may take to send its last frames.
    std::chrono::milliseconds closeGrace{1000};
    // Where nghttp2 takes its memory from; null: the session's own (detail::Http2Memory).
    // nghttp2 copies the functions when the session is made; their user data must outlive the
    // session. Tests pass one that fails, since nothing else makes nghttp2's calls fail.
    const nghttp2_mem* memory = nullptr;
};

namespace detail {

struct Http2Stream;
struct Http2Callbacks;

// One HTTP/2 server connection without its stream: bytes in, bytes out. It starts a coroutine
// per request on `executor` and must only be used on that executor's thread. The handler
// coroutines hold it weakly, so it may go away while they run.
class Http2Session : public std::enable_shared_from_this<Http2Session>, public Drainable {
    struct Key {};

public:
    // Null when nghttp2 cannot set up a session (out of memory). Every handler coroutine the
    // session starts shares `handler`: those can outlive the session and whoever made it.
    static std::shared_ptr<Http2Session> Create(IoExecutor executor,
                                                std::shared_ptr<const Handler> handler,
                                                std::string_view remoteAddress,
                                                const Http2Options& options,
                                                ConnectionWatch* watch = nullptr);
    Http2Session(Key, IoExecutor executor, std::shared_ptr<const Handler> handler,
                 std::string_view remoteAddress, const Http2Options& options,
                 ConnectionWatch* watch);
    ~Http2Session();
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    // Where the next read goes; Receive takes the bytes read.
    std::span<std::uint8_t> ReadBuffer();
    // Gives the read buffer back while the connection waits for input, when the last read
    // did not fill it (a full one suggests more is on its way); the next ReadBuffer makes one.
    void DropReadBuffer();
    // Feeds bytes from the peer and starts the handlers of the requests they complete. False
    // when the connection takes no more input: the peer broke the protocol or flooded it
    // (a GOAWAY may be queued for it), or both sides are done.
    bool Receive(const std::uint8_t* data, std::size_t size);

    // What there is to send, gathered: the unsent rest of the last batch, or else a new batch
    // of every frame nghttp2 has ready (up to a bound). Valid until Consumed() has covered it;
    // empty when there is nothing to send.
    std::span<const asio::const_buffer> Output();
    // `bytes` of Output() have been written.
    void Consumed(std::size_t bytes);
    // The stream failed: nothing more is sent or received, nor watched.
    void Fail() {
        dead_ = true;
        if (watch_ != nullptr) {
            watch_->SetDrainable(nullptr);
        }
        watch_ = nullptr;
    }
    // The server stops (RFC 9113 6.8): a GOAWAY with the highest stream id at once, so requests
    // already on their way are still taken, then, after about a round trip (the acknowledgement
    // of a PING sent with it, or a second at most), one with the last stream id taken. The
    // streams up to it are answered; the connection ends when they are done.
    // Drainable
    void Drain() override;
    // True when the connection has nothing more to do: both sides are done, it failed, or it
    // was condemned and its last frames are out.
    bool Finished() const;

    // The writer's wait for output, ended by new output or by cancellation.
    asio::awaitable<void> WaitForOutput();
    bool WriterParked() const { return parked_; }
    void WakeWriter();

    const Http2Options& Options() const { return options_; }
    ConnectionWatch* Watch() const { return watch_; }
    // A write that waits for the client has started or ended.
    void SetWriting(bool writing);
    // Sets the watch to what the connection waits for now.
    void UpdateWatch();

    // Sends the response of a handler that has returned, or resets its stream after a fault.
    void FinishStream(Http2Stream& stream, bool failed);
    // The next piece of a stream's streamed body has come: it is sent, or the stream reset.
    void PieceArrived(Http2Stream& stream, const Result<std::string_view>& piece);
    void PullEnded();

private:
    friend struct Http2Callbacks;
    struct Piece {
        const char* data;    // null: `size` bytes of own_ from `offset`
        std::size_t offset;  // into own_
        std::size_t size;
    };

    std::shared_ptr<Http2Stream> newStream(std::int32_t id);
    void closeStream(Http2Stream& stream);
    // Lets a closed stream's body source go, at once or when its Next() returns.
    void releaseSource(Http2Stream& stream);
    void startPulls();
    void startReadyStreams();
    void respond(Http2Stream& stream);
    void reject(Http2Stream& stream, Rejection rejection);
    // Resets a stream the server cannot answer; when even that fails, the connection ends.
    void resetStream(Http2Stream& stream, std::uint32_t code);
    // The second GOAWAY of a stop.
    void finalGoaway();
    // Queues a GOAWAY with `code` and takes no more input; when even that fails, nothing more
    // is sent either.
    void endConnection(std::uint32_t code);
    // The server refused or reset a stream for the client's fault; too many end the connection.
    void refused();
    // The client opened a stream (or one that the server refused before it began).
    void streamOpened();
    void outputReady();
    void appendOwn(const void* data, std::size_t size);
    void appendShared(const SharedBody& body, std::size_t offset, std::size_t size);
    bool batchFull() const;
    // With no stream open and nothing left to send, lets go of the scratch space of replies
    // (the batch, the response fields): an idle connection keeps none. A busy one, with
    // streams open, keeps it for the next replies.
    void releaseIfIdle();

    IoExecutor executor_;
    std::shared_ptr<const Handler> handler_;
    std::string remoteAddress_;
    Http2Options options_;
    // Where nghttp2 takes its memory from unless the options name an allocator.
    Http2Memory memory_;
    nghttp2_session* session_ = nullptr;

    // Streams the session keeps: each knows its slot, so closing one is a swap and a pop.
    std::vector<std::shared_ptr<Http2Stream>> streams_;
    // Requests complete in the last input, started once nghttp2 has returned.
    std::vector<std::shared_ptr<Http2Stream>> ready_;
    // Closed streams nobody else holds, kept with their texts' capacity for the next ones.
    std::vector<std::shared_ptr<Http2Stream>> spare_;
    // Streams whose body sources are asked for their next piece once the batch is written.
    std::vector<std::shared_ptr<Http2Stream>> pulls_;
    // Handlers started and not yet returned, those of reset streams included.
    std::size_t handlersRunning_ = 0;
    // Body sources asked for a piece; streams with a body not yet all sent.
    std::size_t pullsRunning_ = 0;
    std::size_t responding_ = 0;
    ConnectionWatch* watch_ = nullptr;
    bool writing_ = false;
    // Inside Receive: output made now goes out with the reply to that input.
    bool receiving_ = false;
    // A GOAWAY for a fatal error is queued; nothing more is read.
    bool condemned_ = false;
    // The stream failed; nothing more is written either.
    bool dead_ = false;
    // nghttp2 failed to send: the batch made before is the last.
    bool sendFailed_ = false;
    Http2AbuseMeter abuse_;

    // The batch being written: frame bytes in own_, bodies referenced where they are.
    std::string own_;
    std::vector<Piece> pieces_;
    std::vector<asio::const_buffer> buffers_;
    std::size_t firstBuffer_ = 0;
    std::size_t batchBytes_ = 0;
    // The bodies the batch points into, alive until it is written.
    std::vector<SharedBody> batchBodies_;
    // Scratch for building the header fields of a response.
    std::string fieldText_;
    std::vector<std::size_t> fieldLengths_;

    asio::steady_timer wake_;
    bool parked_ = false;

    enum class Stop : std::uint8_t { None, Announced, Done };
    Stop stop_ = Stop::None;
    asio::steady_timer stopTimer_;

    // Small while reads are small (an idle connection keeps it), large once a read fills it.
    std::unique_ptr<std::uint8_t[]> readBuffer_;
    std::size_t readSize_ = 0;
    std::size_t lastRead_ = 0;
};

// Writes what the socket takes right now from the reading coroutine, if the writer is idle,
// and leaves the rest to the writer: a small reply goes out without a trip through the loop.
template <class Stream>
void http2FlushNow(Stream& stream, Http2Session& session) {
    if (!session.WriterParked()) {
        return;  // the writer is busy and sends what is queued once it is done
    }
    for (;;) {
        auto output = session.Output();
        if (output.empty()) {
            return;
        }
        // What the replies logged goes out once the loop has run its ready work.
        FlushLinesSoon(stream.get_executor());
        beast::error_code ec;
        std::size_t total = asio::buffer_size(output);
        std::size_t n = writeNow(stream, output, ec);
        session.Consumed(n);
        if (ec) {
            session.Fail();
            session.WakeWriter();
            return;
        }
        if (n < total) {
            session.WakeWriter();
            return;
        }
        if (session.Finished()) {
            session.WakeWriter();  // to end the connection
            return;
        }
    }
}

// Whether the coroutine was told to stop: an operation that had completed already when the
// signal came does not report it.
inline asio::awaitable<bool> http2Cancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

template <class Stream>
asio::awaitable<void> http2ReadLoop(Stream& stream, Http2Session& session) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        beast::error_code ec;
        std::size_t n = 0;
        std::span<std::uint8_t> buffer;
        if constexpr (requires {
                          stream.WaitReadable();
                          stream.read_now(asio::mutable_buffer(), ec);
                      }) {
            // A stream that can tell when it is readable (TLS) waits without a read buffer,
            // so an idle connection keeps none of its own.
            session.DropReadBuffer();
            std::tie(ec) = co_await stream.WaitReadable();
            if (!ec) {
                buffer = session.ReadBuffer();
                n = stream.read_now(asio::buffer(buffer.data(), buffer.size()), ec);
                if (n == 0 && !ec) {
                    // Only part of a record is in: readable again at once, so the rest is
                    // waited for by a read.
                    std::tie(ec, n) =
                        co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
                }
            }
        } else {
            buffer = session.ReadBuffer();
            std::tie(ec, n) = co_await stream.async_read_some(
                asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
        }
        if (ec || co_await http2Cancelled()) {
            co_return;  // the peer is gone, or the writer ended the connection
        }
        bool more = session.Receive(buffer.data(), n);
        http2FlushNow(stream, session);
        if (session.Finished()) {
            co_return;
        }
        if (!more) {
            // The writer sends the last frames and ends the connection; a peer that does not
            // read them does not hold it open for long.
            asio::steady_timer grace(stream.get_executor(), session.Options().closeGrace);
            co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
    }
}

template <class Stream>
asio::awaitable<void> http2WriteLoop(Stream& stream, Http2Session& session) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        auto output = session.Output();
        if (output.empty()) {
            if (session.Finished()) {
                co_return;
            }
            co_await session.WaitForOutput();
            if (co_await http2Cancelled()) {
                co_return;
            }
            continue;
        }
        FlushLinesSoon(stream.get_executor());
        beast::error_code ec;
        std::size_t n = writeNow(stream, output, ec);
        if (!ec && n < asio::buffer_size(output)) {
            session.Consumed(n);
            auto rest = session.Output();
            n = asio::buffer_size(rest);
            session.SetWriting(true);
            ec = co_await writeRest(stream, rest, 0, session.Watch());
            session.SetWriting(false);
        }
        session.Consumed(n);
        if (ec) {
            session.Fail();
            co_return;
        }
    }
}

}  // namespace detail

// Serves HTTP/2 on `stream` (the client preface comes first) until the connection ends; never
// throws for anything the peer or the handler does. `remoteAddress` ("ip:port", for the fault
// log line) need only live through the call; `options` is a copy, since a coroutine's
// reference parameter would outlive a default argument. The handler coroutines share
// `handler`, since they may run on after the call returns and after the listener that made
// the connection has ended. Runs on the stream's executor, an io_context's, on one thread.
// With a watch, the time limits above apply.
template <class Stream>
asio::awaitable<void> ServeHttp2(Stream& stream, std::shared_ptr<const Handler> handler,
                                 std::string_view remoteAddress, Http2Options options = {},
                                 ConnectionWatch* watch = nullptr) {
    auto session = detail::Http2Session::Create(stream.get_executor(), std::move(handler),
                                                remoteAddress, options, watch);
    if (!session) {
        co_return;
    }
    session->UpdateWatch();
    // Reading and writing run side by side; whichever ends first ends the other.
    auto executor = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, detail::http2ReadLoop(stream, *session), asio::deferred),
        asio::co_spawn(executor, detail::http2WriteLoop(stream, *session), asio::deferred));
    co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    session->Fail();
}

}  // namespace vesk::net
