/*
 * Tests HTTP/2 serving from both ends of a loopback socket, and then the session object with no
 * socket at all. H2Server runs its loops on a thread of its own, while H2Client blocks on the
 * test's thread: it sends frames built by hand, reads the answers and files them by stream as
 * Reply values. Handlers and tests meet through Gate, Pages and the server's counters, each a
 * mutex with a condition variable, so a test can wait for a state instead of sleeping. A
 * connection's HPACK coders keep state from block to block, so header blocks must go out in the
 * order they were coded. In the session tests bytes go straight into Receive() and frames are
 * parsed from Output().
 */
#include "internal/net/http2.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/limits/testing/scoped_limits.hpp"
#include "internal/log/testing/log_capture.hpp"
#include "internal/net/server.hpp"
#include "internal/net/testing/body_source.hpp"

namespace vesk::net {
namespace {

using log::testing::LogCapture;
using ::testing::HasSubstr;
using tcp = asio::ip::tcp;
using Fields = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------
// The server side: ServeHttp2 on every connection of a loopback listener (prior knowledge;
// production speaks HTTP/2 only behind TLS).

asio::awaitable<void> serveConnection(TcpSocket socket, std::string remote,
                                      std::shared_ptr<const Handler> handler,
                                      std::shared_ptr<const Http2Options> options,
                                      std::shared_ptr<std::function<void()>> ended) {
    // The watch is a local of this coroutine and is passed by address, so it must stay until
    // ServeHttp2 has returned. The handler and the options are held for the same time by the
    // shared_ptr parameters, which live in the coroutine's frame.
    ConnectionWatch watch(socket);
    co_await ServeHttp2(socket, handler, remote, *options, &watch);
    boost::system::error_code ignored;
    // The close comes before the call of ended: a test that returns from AwaitConnectionsEnded()
    // finds the server's end already closed. An error of the close is dropped.
    socket.close(ignored);
    (*ended)();
}

// A server on its own thread and on a port the system picks. The listener is open when the
// constructor returns, so a client may connect at once.
class H2Server {
public:
    explicit H2Server(Handler handler, Http2Options options = {}, unsigned threads = 1)
        : loops_(threads) {
        // Port 0 asks the system for a free port, which is read back from the bound acceptor
        // below. Servers of several tests running at once do not collide.
        auto listener = Listen(loops_.First(), "127.0.0.1:0");
        if (!listener) {
            throw std::runtime_error(listener.error().message);
        }
        acceptor_.emplace(std::move(*listener));
        port_ = acceptor_->local_endpoint().port();
        // Shared and const from here on: the coroutine of each connection takes its own reference,
        // so it depends neither on this constructor's locals nor on the accept loop still running.
        auto sharedHandler = std::make_shared<const Handler>(std::move(handler));
        auto sharedOptions = std::make_shared<const Http2Options>(options);
        // Runs at the end of serveConnection, on a loop's thread. The count changes under the
        // mutex, so a waiter cannot miss it between its check and its sleep. The closure holds a
        // bare this, which is why the destructor joins the thread before any member goes.
        auto ended = std::make_shared<std::function<void()>>([this] {
            std::lock_guard lock(mutex_);
            ++connectionsEnded_;
            changed_.notify_all();
        });
        ConnectionServer serve = [sharedHandler, sharedOptions, ended](TcpSocket socket,
                                                                       std::string remote) {
            return serveConnection(std::move(socket), std::move(remote), sharedHandler,
                                   sharedOptions, ended);
        };
        // The accept loop's frame, and the handler it holds, are gone when this runs.
        asio::co_spawn(loops_.First(), AcceptLoop(*acceptor_, SpawnEach(std::move(serve)), &loops_),
                       [this](std::exception_ptr, Error) {
                           // Reached however the accept loop ends, by error or by exception, as
                           // both arguments are ignored. StopAccepting() waits for this flag.
                           std::lock_guard lock(mutex_);
                           acceptEnded_ = true;
                           changed_.notify_all();
                       });
        // Started last: what the loops' work touches is set by now, and starting a thread makes
        // those writes visible to it.
        runner_ = std::thread([this] { loops_.Run(); });
    }
    ~H2Server() {
        // Stop() first, as the join waits for Run() to return. The members are destroyed after
        // both.
        loops_.Stop();
        runner_.join();
    }

    unsigned short Port() const { return port_; }

    // Waits until `n` connections have ended on the server side.
    void AwaitConnectionsEnded(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return connectionsEnded_ >= n; });
    }

    // Closes the listener and waits until its accept loop has ended.
    void StopAccepting() {
        // The accept loop uses the acceptor on the first loop, and an asio acceptor must not be
        // used from two threads at once, so the close is posted there. Closing fails the pending
        // accept, the loop ends, and its completion sets acceptEnded_.
        asio::post(loops_.First(), [this] { acceptor_->close(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return acceptEnded_; });
    }

private:
    // Declared first and so destroyed last: the acceptor belongs to one of these loops and has to
    // go before it.
    EventLoops loops_;
    std::optional<tcp::acceptor> acceptor_;
    unsigned short port_ = 0;
    std::thread runner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int connectionsEnded_ = 0;
    bool acceptEnded_ = false;
};

// Holds handlers until opened. Handlers wait on a timer of their own loop; Open() wakes them
// there.
class Gate {
public:
    asio::awaitable<void> Wait() {
        auto executor = co_await asio::this_coro::executor;
        // An expiry of max() never comes, so the wait ends by Open()'s cancel alone. The coroutine
        // owns the timer; the gate keeps a weak pointer, which simply expires if the coroutine is
        // destroyed while it waits.
        auto timer =
            std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        {
            // The look at open_ and the entry in timers_ happen under one lock: either Open()
            // finds the timer, or the handler finds the gate open. In two steps Open() could fall
            // between them and the handler would wait for ever. The scope ends before the
            // co_await, since a lock held over a suspension would block the test's thread.
            std::lock_guard lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            if (open_) {
                co_return;
            }
            timers_.push_back(timer);
        }
        // With as_tuple the cancel arrives as an error value, dropped here. Without it the await
        // would throw into the handler.
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        for (auto& weak : timers_) {
            if (auto timer = weak.lock()) {
                // Posted to the timer's own loop, so it runs after the handler there has reached
                // its async_wait. A cancel made straight from this thread could come before the
                // wait had begun and be lost.
                asio::post(timer->get_executor(), [timer] { timer->cancel(); });
            }
        }
        timers_.clear();
    }
    // Waits until `n` handlers have come to the gate.
    void AwaitWaiting(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= n; });
    }
    int Waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    // Counts arrivals, those that find the gate open included, and never goes down.
    int waiting_ = 0;
    std::vector<std::weak_ptr<asio::steady_timer>> timers_;
};

// ---------------------------------------------------------------------------------------------
// The client side: frames built and read by hand, header blocks through nghttp2's HPACK coder.

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Lays out a frame: 24 bits of length, type, flags, 32 bits of stream id, high bytes first, then
// the payload. Nothing is checked, so a test can build frames that break the protocol. A PING with
// 8 bytes of payload starts with 00 00 08 06 and comes to 17 bytes.
std::string frameBytes(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                       std::string_view payload) {
    std::string out;
    std::size_t n = payload.size();
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (int shift : {24, 16, 8, 0}) {
        out.push_back(static_cast<char>((stream >> shift) & 0xff));
    }
    out.append(payload);
    return out;
}

// Made from a list of four chars and not from a C string, so zero bytes stay in: be32(1) is 00 00
// 00 01.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// Six bytes an entry, a 16-bit id and a 32-bit value, in the order given and with repeats kept. An
// empty list gives a SETTINGS frame without payload, which is valid and changes nothing.
std::string settingsFrame(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
    std::string payload;
    for (auto [id, value] : entries) {
        payload.push_back(static_cast<char>(id >> 8));
        payload.push_back(static_cast<char>(id));
        payload += be32(value);
    }
    return frameBytes(NGHTTP2_SETTINGS, 0, 0, payload);
}

// The payload of a PING must be 8 bytes long; any other length is a connection error.
std::string pingFrame(std::uint8_t flags = 0) {
    return frameBytes(NGHTTP2_PING, flags, 0, std::string(8, 'p'));
}

std::string rstFrame(std::uint32_t stream, std::uint32_t code) {
    return frameBytes(NGHTTP2_RST_STREAM, 0, stream, be32(code));
}

// Stream 0 stands for the window of the whole connection, any other number for the window of that
// stream.
std::string windowUpdateFrame(std::uint32_t stream, std::uint32_t increment) {
    return frameBytes(NGHTTP2_WINDOW_UPDATE, 0, stream, be32(increment));
}

// One frame as it came. H2Client::Next() fills in fields for header frames, while parseFrames()
// leaves them empty; payload keeps the raw bytes either way. The two accessors read the payload by
// position, and at() throws if it is too short.
struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
    Fields fields;  // decoded, for HEADERS

    std::uint32_t LastStream() const {  // GOAWAY
        auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(payload.at(i)); };
        // The first byte is widened before the shift, as a value of 0x80 or more moved up 24 bits
        // does not fit a signed int. The mask drops the reserved top bit.
        return ((std::uint32_t(b(0)) << 24) | (b(1) << 16) | (b(2) << 8) | b(3)) & 0x7fffffff;
    }
    std::uint32_t ErrorCode() const {  // RST_STREAM, GOAWAY
        // A GOAWAY has the last stream id in its first four bytes and the code after it; an
        // RST_STREAM is the code alone. For any other type this reads the first four bytes, which
        // is how the upload test gets the increment out of a WINDOW_UPDATE.
        std::size_t at = type == NGHTTP2_GOAWAY ? 4 : 0;
        auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(payload.at(at + i)); };
        return (std::uint32_t(b(0)) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    }
};

// What has come in on one stream, put together by H2Client::record(). If the connection ended
// before the stream did, neither ended nor reset is set, so a test can tell a cut-off reply from a
// whole one.
struct Reply {
    std::optional<int> status;
    Fields fields;
    std::string body;
    std::optional<std::uint32_t> reset;
    bool ended = false;  // END_STREAM seen
    bool headersEndStream = false;
    int dataFrames = 0;

    // The first field of that name, compared byte for byte: ask in lower case, as HTTP/2 sends
    // names. Repeats do not show here and have to be counted in fields.
    std::optional<std::string> Field(std::string_view name) const {
        for (const auto& [n, v] : fields) {
            if (n == name) {
                return v;
            }
        }
        return std::nullopt;
    }
};

// A blocking client for one connection. Nothing is read in the background: frames stay in the
// socket until Next() or a method built on it takes them, and the recorded ones wait in replies_
// until Await() removes them.
class H2Client {
public:
    explicit H2Client(unsigned short port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // Small frames leave at once and do not wait for earlier ones to be acknowledged.
        socket_.set_option(tcp::no_delay(true));
        // 4096 bytes is the size of the HPACK table both ends of a connection start from.
        nghttp2_hd_deflate_new(&deflater_, 4096);
        nghttp2_hd_inflate_new(&inflater_);
    }
    ~H2Client() {
        nghttp2_hd_deflate_del(deflater_);
        nghttp2_hd_inflate_del(inflater_);
    }

    // False once the server has closed or reset the connection.
    bool Send(std::string_view bytes) {
        boost::system::error_code ec;
        // Returns when the system has taken all the bytes or an error has come, and blocks while
        // the socket buffers are full. Success does not mean that the server has read them.
        asio::write(socket_, asio::buffer(bytes), ec);
        return !ec;
    }

    // The preface and our SETTINGS; then waits for the server's SETTINGS and acknowledges it.
    void Handshake(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {}) {
        Send(std::string(kPreface) + settingsFrame(settings));
        // Frames that come before the server's SETTINGS are dropped, not recorded. The
        // acknowledgement itself is sent by Next(), so it is out when this returns, though the
        // server may not have read it yet.
        while (auto frame = Next()) {
            if (frame->type == NGHTTP2_SETTINGS && (frame->flags & NGHTTP2_FLAG_ACK) == 0) {
                serverSettings_ = frame->payload;
                return;
            }
        }
        ADD_FAILURE() << "no SETTINGS from the server";
    }

    // One header block, HPACK-coded with this connection's table.
    std::string Block(const Fields& fields) {
        // Coding a block can add entries to the table, and later blocks refer to them. So each
        // block made here has to be sent, and in the order they were made; a block left out would
        // put the server's decoder out of step.
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        // The bound is an upper limit for the coded size; the string is cut to the real length
        // below. A coder error gives an empty block.
        std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
        auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()),
                                       out.size(), nva.data(), nva.size());
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }

    // Callers append ordinary fields at the end, which keeps the pseudo-header fields in front as
    // HTTP/2 demands.
    static Fields Get(std::string path, std::string authority = "a.example",
                      std::string method = "GET") {
        return {{":method", std::move(method)},
                {":scheme", "https"},
                {":authority", std::move(authority)},
                {":path", std::move(path)}};
    }

    // The whole block goes into one HEADERS frame, so it has to fit the server's largest frame;
    // the test of oversized heads splits its blocks itself. The caller picks the stream ids, which
    // must be odd and rising. With endStream false the request stays open for DATA.
    void Request(std::uint32_t stream, const Fields& fields, bool endStream = true) {
        std::uint8_t flags = NGHTTP2_FLAG_END_HEADERS | (endStream ? NGHTTP2_FLAG_END_STREAM : 0);
        Send(frameBytes(NGHTTP2_HEADERS, flags, stream, Block(fields)));
    }

    // The next frame, header blocks decoded; SETTINGS acknowledged and, with GiveBackWindow,
    // DATA answered with WINDOW_UPDATEs as a real client does. Nothing at the end of input.
    std::optional<Frame> Next() {
        Frame frame;
        std::array<std::uint8_t, 9> head;
        boost::system::error_code ec;
        // A frame's head is 9 bytes. asio::read fills the buffer or sets an error, so a connection
        // cut in the middle of a frame counts as the end of input, as does a clean close.
        asio::read(socket_, asio::buffer(head), ec);
        if (ec) {
            return std::nullopt;
        }
        // High byte first: 00 40 00 is 16384.
        std::size_t length = (std::size_t(head[0]) << 16) | (head[1] << 8) | head[2];
        frame.type = head[3];
        frame.flags = head[4];
        frame.stream =
            ((std::uint32_t(head[5]) << 24) | (head[6] << 16) | (head[7] << 8) | head[8]) &
            0x7fffffff;
        frame.payload.resize(length);
        asio::read(socket_, asio::buffer(frame.payload), ec);
        if (ec) {
            return std::nullopt;
        }
        if (frame.type == NGHTTP2_HEADERS || frame.type == NGHTTP2_CONTINUATION) {
            // The flags of a CONTINUATION are not passed on, since padding and priority exist on
            // HEADERS alone. The block is decoded whichever stream it belongs to, because it may
            // change the table that later blocks rely on.
            frame.fields = inflate(frame.payload, frame.type == NGHTTP2_HEADERS ? frame.flags : 0);
        }
        if (frame.type == NGHTTP2_SETTINGS && (frame.flags & NGHTTP2_FLAG_ACK) == 0) {
            Send(frameBytes(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
        }
        if (frame.type == NGHTTP2_GOAWAY) {
            // A later GOAWAY replaces an earlier one.
            goaway_ = frame;
        }
        if (frame.type == NGHTTP2_DATA && giveBackWindow_ && !frame.payload.empty()) {
            // Gives back exactly what the frame used, once for the connection and once for the
            // stream. Empty DATA frames are left out above, as an increment of 0 is an error.
            Send(windowUpdateFrame(0, frame.payload.size()) +
                 windowUpdateFrame(frame.stream, frame.payload.size()));
        }
        return frame;
    }

    // Frames until `stream` has ended (END_STREAM or RST_STREAM) or the connection has.
    Reply Await(std::uint32_t stream) {
        for (;;) {
            // Looks first at what earlier reads have filed: streams end in any order, and the
            // reply may be here already.
            auto it = replies_.find(stream);
            if (it != replies_.end() && (it->second.ended || it->second.reset)) {
                // Moved out of the map, so SeenOn() is false for this stream again unless more
                // frames come. StreamErrorsResetOnlyTheirStream builds on that.
                Reply reply = std::move(it->second);
                replies_.erase(it);
                return reply;
            }
            auto frame = Next();
            if (!frame) {
                // The connection ended first. What there is goes back, or an empty Reply for a
                // stream never seen, so the caller's checks fail instead of waiting on.
                Reply reply = std::move(replies_[stream]);
                replies_.erase(stream);
                return reply;
            }
            record(*frame);
        }
    }

    // Frames until one of `type` (kept as other frames are), or nothing at the end of input.
    std::optional<Frame> Until(std::uint8_t type) {
        while (auto frame = Next()) {
            // Recorded before its type is looked at, so the frame returned is filed too: after
            // Until(NGHTTP2_DATA) its bytes are also in the stream's Reply.
            record(*frame);
            if (frame->type == type) {
                return frame;
            }
        }
        return std::nullopt;
    }

    // A PING round trip: everything the server did for earlier input is done once it returns.
    bool RoundTrip() {
        // Eight bytes, as a PING needs, and unlike those of pingFrame(), so the acknowledgement
        // can be matched by its payload. Replies read on the way are kept for Await().
        Send(frameBytes(NGHTTP2_PING, 0, 0, "roundtrp"));
        while (auto frame = Next()) {
            record(*frame);
            if (frame->type == NGHTTP2_PING && (frame->flags & NGHTTP2_FLAG_ACK) &&
                frame->payload == "roundtrp") {
                return true;
            }
        }
        return false;
    }

    // Reads until the server closes the connection, keeping the GOAWAY seen on the way.
    void ReadToEnd() {
        while (auto frame = Next()) {
            record(*frame);
        }
    }

    // Sends `chunk` again and again, reading nothing, until the server closes the connection
    // or `limit` bytes are out; returns the bytes sent.
    std::size_t Flood(std::string_view chunk, std::size_t limit) {
        std::size_t sent = 0;
        // Send blocks once the buffers are full, so a server that stops reading holds this loop
        // until it closes the connection. A chunk that fails is not counted, even if part of it
        // went out.
        while (sent < limit && Send(chunk)) {
            sent += chunk.size();
        }
        return sent;
    }

    const std::optional<Frame>& Goaway() const { return goaway_; }
    void GiveBackWindow() { giveBackWindow_ = true; }
    // Speaks of the frames recorded so far and not yet taken by Await(). A false means something
    // only after a read that would have brought such a frame.
    bool SeenOn(std::uint32_t stream) const { return replies_.count(stream) > 0; }
    // The client's own endpoint is the server's remote one, so this is the text the server should
    // report for the connection.
    std::string LocalAddress() const {
        auto local = socket_.local_endpoint();
        return local.address().to_string() + ":" + std::to_string(local.port());
    }
    tcp::socket& Socket() { return socket_; }

private:
    void record(const Frame& frame) {
        // Frames of the connection itself are not filed; Next() has already answered or kept those
        // that matter.
        if (frame.stream == 0) {
            return;
        }
        // Makes the entry for any frame on the stream, also for types the switch passes over: a
        // lone WINDOW_UPDATE is enough for SeenOn().
        Reply& reply = replies_[frame.stream];
        switch (frame.type) {
            case NGHTTP2_HEADERS:
                for (const auto& [name, value] : frame.fields) {
                    if (name == ":status") {
                        reply.status = std::stoi(value);
                    } else {
                        reply.fields.emplace_back(name, value);
                    }
                }
                if (frame.flags & NGHTTP2_FLAG_END_STREAM) {
                    reply.ended = reply.headersEndStream = true;
                }
                break;
            case NGHTTP2_DATA:
                reply.body += frame.payload;
                ++reply.dataFrames;
                reply.ended = reply.ended || (frame.flags & NGHTTP2_FLAG_END_STREAM);
                break;
            case NGHTTP2_RST_STREAM:
                reply.reset = frame.ErrorCode();
                break;
            default:
                break;
        }
    }

    Fields inflate(std::string_view block, std::uint8_t flags) {
        std::string_view in = block;
        if (flags & NGHTTP2_FLAG_PADDED) {
            // The first byte says how many bytes of padding end the payload; both leave the block.
            // Of 10 bytes starting with a 3, the six after the first remain.
            std::size_t pad = static_cast<std::uint8_t>(in[0]);
            in = in.substr(1, in.size() - 1 - pad);
        }
        if (flags & NGHTTP2_FLAG_PRIORITY) {
            // Four bytes of stream dependency and one of weight.
            in.remove_prefix(5);
        }
        Fields out;
        auto* data = reinterpret_cast<const std::uint8_t*>(in.data());
        std::size_t left = in.size();
        for (;;) {
            nghttp2_nv nv;
            int inflateFlags = 0;
            // A call yields at most one field and returns the number of bytes it used, hence the
            // loop. The last argument says that no input follows this buffer. After the FINAL
            // flag, end_headers makes the decoder ready for the next block.
            auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflateFlags, data, left, 1);
            if (n < 0) {
                ADD_FAILURE() << "bad header block from the server";
                return out;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
            if (inflateFlags & NGHTTP2_HD_INFLATE_EMIT) {
                // Copied at once, since nv points into memory of the decoder that the next call
                // may change.
                out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                 std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            }
            if (inflateFlags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                return out;
            }
            // No input left and no progress made: without this exit the loop could spin.
            if (n == 0 && left == 0) {
                return out;
            }
        }
    }

    // Never run: the client makes blocking calls alone. The socket is bound to it and so is
    // declared after it.
    asio::io_context io_;
    tcp::socket socket_;
    nghttp2_hd_deflater* deflater_ = nullptr;
    nghttp2_hd_inflater* inflater_ = nullptr;
    std::map<std::uint32_t, Reply> replies_;
    std::optional<Frame> goaway_;
    std::string serverSettings_;
    bool giveBackWindow_ = false;
};

// ---------------------------------------------------------------------------------------------

// Answers "path=<path>" with a few fields HTTP/2 must fix up; "/slow" waits at the gate,
// "/panic" throws, "/status/N" answers N, "/big" the big body.
class Pages {
public:
    Pages() : big(Body::Of(makeBig())) {}

    Handler MakeHandler() {
        // The closure keeps a bare this, so the Pages must outlive every server that uses the
        // handler.
        return [this](const Request& request, Response& response) -> asio::awaitable<void> {
            {
                // Noted before any wait or throw, so Seen() holds each request whose handler
                // started. done_ at the end counts those that ran through: a "/panic" is seen but
                // never done. The lock has its own scope so that it is not held while the handler
                // waits at the gate.
                std::lock_guard lock(mutex_);
                seen_.push_back(request);
            }
            if (request.path == "/slow") {
                co_await gate.Wait();
            }
            if (request.path == "/panic") {
                throw std::runtime_error("boom");
            }
            if (request.path == "/big") {
                response.body = big;
            } else {
                if (request.path.starts_with("/status/")) {
                    // Skips the 8 characters of "/status/", so "/status/204" gives 204. Text that
                    // is no number makes stoi throw, which ends like "/panic".
                    response.status = std::stoi(request.path.substr(8));
                }
                // Input for the server to put right: names in mixed case, a line break inside a
                // value, a wrong length and two fields that HTTP/2 forbids.
                // ResponseFieldsAreFramedByTheServer checks what is left of them.
                response.SetHeader("Server", "test");
                response.SetHeader("X-Mixed-Case", "  kept \r\nwhole ");
                response.SetHeader("Content-Length", "1");  // the server frames the body itself
                response.SetHeader("Connection", "keep-alive");
                response.SetHeader("Transfer-Encoding", "chunked");
                response.body = Body::Of("path=" + request.path);
            }
            std::lock_guard lock(mutex_);
            ++done_;
            changed_.notify_all();
        };
    }
    std::vector<Request> Seen() {
        // Returns a copy made under the lock, so the caller can read it while handlers go on
        // adding.
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Waits until `n` handlers have returned.
    void AwaitDone(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_ >= n; });
    }

    Gate gate;
    const SharedBody big;

private:
    static std::string makeBig() {
        // 3145745 bytes, which is 192 times 16384 and 17 more, so the last DATA frame cannot be a
        // full one.
        std::string text(3 * 1024 * 1024 + 17, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            // The letters shift from one 4096-byte block to the next, so text 16384 bytes further
            // on is 6 letters further in the alphabet (4 * 28673 mod 26). Frames swapped, lost or
            // sent twice show up in a comparison.
            text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        }
        return text;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> seen_;
    int done_ = 0;
};

// A fresh connection gets a page: the server still serves.
void expectServes(unsigned short port) {
    H2Client client(port);
    client.Handshake();
    client.Request(1, H2Client::Get("/alive"));
    Reply reply = client.Await(1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "path=/alive");
}

class Http2Test : public ::testing::Test {
protected:
    // Declared before the server, whose handler points into it. Members are destroyed in reverse,
    // so the server has joined its thread before the pages go.
    Pages pages;
    H2Server server{pages.MakeHandler()};
};

TEST_F(Http2Test, RequestsAreMappedAsHttp1MapsThem) {
    struct Case {
        const char* name;
        Fields fields;
        std::string method, host, path, target;
    };
    // The strings after the fields are method, host, path and target. The path is decoded and
    // loses its query, while the target stays as sent: in the second case %2F becomes a plain
    // slash in the path and remains %2F in the target.
    const std::vector<Case> cases = {
        {"authority kept with port and case", H2Client::Get("/", "Alpha.Pages.Example:8888"), "GET",
         "Alpha.Pages.Example:8888", "/", "/"},
        {"path percent-decoded, query dropped", H2Client::Get("/a%20b/%C3%A9%2Fc?x=%41"), "GET",
         "a.example", "/a b/\xC3\xA9/c", "/a%20b/%C3%A9%2Fc?x=%41"},
        {"double slash stays a path", H2Client::Get("//x/y"), "GET", "a.example", "//x/y", "//x/y"},
        {"host field without authority",
         {{":method", "GET"}, {":scheme", "https"}, {":path", "/h"}, {"host", "B.example"}},
         "GET",
         "B.example",
         "/h",
         "/h"},
        {"authority wins over host",
         {{":method", "GET"},
          {":scheme", "https"},
          {":authority", "c.example"},
          {":path", "/"},
          {"host", "other.example"}},
         "GET",
         "c.example",
         "/",
         "/"},
        {"asterisk", H2Client::Get("*", "a.example", "OPTIONS"), "OPTIONS", "a.example", "*", "*"},
        {"post", H2Client::Get("/form", "a.example", "POST"), "POST", "a.example", "/form",
         "/form"},
    };
    H2Client client(server.Port());
    client.Handshake();
    std::uint32_t stream = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler notes its request before it answers, so once the reply is in, the list must
        // be longer by exactly one.
        std::size_t before = pages.Seen().size();
        client.Request(stream, c.fields);
        Reply reply = client.Await(stream);
        stream += 2;
        EXPECT_EQ(reply.status, 200);
        auto seen = pages.Seen();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().method, c.method);
        EXPECT_EQ(seen.back().host, c.host);
        EXPECT_EQ(seen.back().path, c.path);
        EXPECT_EQ(seen.back().target, c.target);
        EXPECT_EQ(seen.back().remoteAddress, client.LocalAddress());
    }
}

TEST_F(Http2Test, ResponseFieldsAreFramedByTheServer) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/abc"));
    Reply reply = client.Await(1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "path=/abc");
    EXPECT_EQ(reply.Field("server"), "test");
    // CR and LF each turn into a space and the ends are trimmed. Between the words stood a space,
    // a CR and an LF, hence three spaces.
    EXPECT_EQ(reply.Field("x-mixed-case"), "kept   whole");
    EXPECT_EQ(reply.Field("connection"), std::nullopt);
    EXPECT_EQ(reply.Field("transfer-encoding"), std::nullopt);
    // Field() would hide a second content-length, so they are counted. The one that goes out is
    // the size of "path=/abc", 9, and not the 1 the handler set.
    int lengths = 0;
    for (const auto& [name, value] : reply.fields) {
        lengths += name == "content-length";
    }
    EXPECT_EQ(lengths, 1);
    EXPECT_EQ(reply.Field("content-length"), "9");
    std::string date = reply.Field("date").value_or("");
    EXPECT_TRUE(std::regex_match(
        date, std::regex(
                  R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
        << date;
}

TEST_F(Http2Test, AnswersWithoutContentEndWithTheirHeaders) {
    struct Case {
        const char* name;
        Fields request;
        int status;
        std::optional<std::string> length;
    };
    // HEAD carries the length a GET would have: "path=/page" is 10 bytes. 204 and 304 go without
    // one.
    const std::vector<Case> cases = {
        {"HEAD keeps the length", H2Client::Get("/page", "a.example", "HEAD"), 200, "10"},
        {"204", H2Client::Get("/status/204"), 204, std::nullopt},
        {"304", H2Client::Get("/status/304"), 304, std::nullopt},
    };
    H2Client client(server.Port());
    client.Handshake();
    std::uint32_t stream = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.Request(stream, c.request);
        Reply reply = client.Await(stream);
        stream += 2;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.Field("content-length"), c.length);
        // The flag has to be on the HEADERS frame. An empty DATA frame could end the stream as
        // well, but it would fail both of these checks.
        EXPECT_TRUE(reply.headersEndStream);
        EXPECT_EQ(reply.dataFrames, 0);
    }
}

TEST_F(Http2Test, RequestsTheHandlerMustNotSeeAreAnsweredByTheServer) {
    struct Case {
        const char* name;
        Fields request;
        std::optional<int> status;
        std::string body;
        std::optional<std::uint32_t> reset;
    };
    // The fields added come to 74190 bytes for 100 of 700 and to 62510 for 60 of 1000, names and
    // the 32 bytes each included. The server's limit has to lie between the two for the last cases
    // to hold.
    auto withFields = [](Fields fields, std::size_t count, std::size_t size) {
        for (std::size_t i = 0; i < count; ++i) {
            fields.emplace_back("x-field-" + std::to_string(i), std::string(size, 'v'));
        }
        return fields;
    };
    const std::vector<Case> cases = {
        {"bad percent escape", H2Client::Get("/a%zz"), 400, "400 Bad Request", std::nullopt},
        // nghttp2 finds this malformed itself.
        {"two host fields",
         {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "a"}, {"host", "b"}},
         std::nullopt,
         "",
         NGHTTP2_PROTOCOL_ERROR},
        // Each field counts its name, its value and 32 bytes.
        {"header list over the limit", withFields(H2Client::Get("/big-head"), 100, 700), 431,
         "431 Request Header Fields Too Large", std::nullopt},
        {"header list under the limit", withFields(H2Client::Get("/fits"), 60, 1000), 200,
         "path=/fits", std::nullopt},
    };
    // One connection for all cases: each also shows that the request turned down before it left
    // the connection and its HPACK table in order.
    H2Client client(server.Port());
    client.Handshake({{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384}});
    std::uint32_t stream = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = pages.Seen().size();
        // Blocks larger than a frame go on in CONTINUATION frames.
        std::string block = client.Block(c.request);
        std::string frames;
        // The test for 0 sends one frame even for an empty block. END_STREAM belongs on the
        // HEADERS frame and END_HEADERS on the last piece: a block of 40000 bytes goes out as
        // 16384, 16384 and 7232.
        for (std::size_t at = 0; at < block.size() || at == 0; at += 16384) {
            bool last = at + 16384 >= block.size();
            std::uint8_t type = at == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION;
            std::uint8_t flags =
                (at == 0 ? NGHTTP2_FLAG_END_STREAM : 0) | (last ? NGHTTP2_FLAG_END_HEADERS : 0);
            frames += frameBytes(type, flags, stream, block.substr(at, 16384));
        }
        client.Send(frames);
        Reply reply = client.Await(stream);
        stream += 2;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.reset, c.reset);
        // The handler is reached in the cases answered with 200 and in no other.
        EXPECT_EQ(pages.Seen().size(), before + (c.status == 200 ? 1 : 0));
    }
}

TEST_F(Http2Test, ASlowStreamHoldsUpNoOther) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/slow"));
    pages.gate.AwaitWaiting(1);
    client.Request(3, H2Client::Get("/three"));
    client.Request(5, H2Client::Get("/five"));
    // Awaited out of order: frames of stream 3 that come in meanwhile are filed and found by the
    // next Await().
    EXPECT_EQ(client.Await(5).body, "path=/five");
    EXPECT_EQ(client.Await(3).body, "path=/three");
    EXPECT_FALSE(client.SeenOn(1));
    pages.gate.Open();
    EXPECT_EQ(client.Await(1).body, "path=/slow");
}

TEST_F(Http2Test, LargeBodiesArriveWholeThroughTheFlowControlWindows) {
    // The client keeps the protocol's 64 KiB windows and opens them as it reads.
    H2Client client(server.Port());
    client.Handshake();
    client.GiveBackWindow();
    client.Request(1, H2Client::Get("/big"));
    client.Request(3, H2Client::Get("/big"));
    Reply first = client.Await(1);
    Reply second = client.Await(3);
    EXPECT_EQ(first.body.size(), pages.big->size());
    // Compared inside EXPECT_TRUE, so a failure does not print two bodies of 3 MiB.
    EXPECT_TRUE(first.body == *pages.big);
    EXPECT_TRUE(second.body == *pages.big);
    // The client has not raised its largest frame from the protocol's 16384, so the body needs at
    // least this many DATA frames. The division rounds down, to 192.
    EXPECT_GE(first.dataFrames, static_cast<int>(pages.big->size() / 16384));
    EXPECT_EQ(first.Field("content-length"), std::to_string(pages.big->size()));
}

TEST_F(Http2Test, RequestBodiesAreDroppedAndTheirWindowsGivenBack) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/upload", "a.example", "PUT"), false);
    // 1 MiB, sixteen times the windows: it gets through only if the server opens them again.
    std::size_t left = 1024 * 1024;
    // The client's own account of what it may send, from the protocol's starting values. DATA
    // draws on both windows, while a WINDOW_UPDATE refills one.
    std::int64_t connectionWindow = 65535;
    std::int64_t streamWindow = 65535;
    const std::string chunk(16384, 'u');
    while (left > 0) {
        while (left > 0 && connectionWindow > 0 && streamWindow > 0) {
            // The first windows of 65535 take three frames of 16384 and one of 16383; then both
            // are at 0 and the upload has to wait.
            std::size_t n = std::min<std::size_t>({left, chunk.size(),
                                                   static_cast<std::size_t>(connectionWindow),
                                                   static_cast<std::size_t>(streamWindow)});
            left -= n;
            connectionWindow -= n;
            streamWindow -= n;
            client.Send(frameBytes(NGHTTP2_DATA, left == 0 ? NGHTTP2_FLAG_END_STREAM : 0, 1,
                                   std::string_view(chunk).substr(0, n)));
        }
        // Skipped once the last byte is out, as the server owes no more updates then. ErrorCode()
        // here reads the first four bytes of the payload, which in a WINDOW_UPDATE are the
        // increment.
        while (left > 0 && (connectionWindow <= 0 || streamWindow <= 0)) {
            auto frame = client.Until(NGHTTP2_WINDOW_UPDATE);
            ASSERT_TRUE(frame) << "the upload stalled";
            (frame->stream == 0 ? connectionWindow : streamWindow) += frame->ErrorCode();
        }
    }
    Reply reply = client.Await(1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "path=/upload");
    EXPECT_EQ(pages.Seen().back().method, "PUT");
}

TEST_F(Http2Test, AHandlerFaultResetsOnlyItsStreamAndIsLogged) {
    LogCapture logs;
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/panic"));
    client.Request(3, H2Client::Get("/ok"));
    Reply fault = client.Await(1);
    EXPECT_EQ(fault.reset, NGHTTP2_INTERNAL_ERROR);
    // No HEADERS went out before the reset, so the client cannot take the fault for the start of
    // an answer.
    EXPECT_FALSE(fault.status);
    EXPECT_EQ(client.Await(3).body, "path=/ok");
    client.Request(5, H2Client::Get("/after"));
    EXPECT_EQ(client.Await(5).body, "path=/after");

    auto lines = logs.Lines();
    // One line for the fault, and none for the requests that were served.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("http2: panic serving " + client.LocalAddress() + ": boom"));
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http2)")))
        << lines[0];
}

TEST_F(Http2Test, AStreamResetWhileItsHandlerRunsDropsTheResult) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/slow"));
    pages.gate.AwaitWaiting(1);
    client.Send(rstFrame(1, NGHTTP2_CANCEL));
    // The server has dealt with the reset once this returns. Opened earlier, the gate could let
    // the handler answer a stream that is still open.
    ASSERT_TRUE(client.RoundTrip());
    pages.gate.Open();
    // The reset does not stop the handler: it still runs to its end, and what it made has nowhere
    // to go.
    pages.AwaitDone(1);
    client.Request(3, H2Client::Get("/next"));
    EXPECT_EQ(client.Await(3).body, "path=/next");
    EXPECT_FALSE(client.SeenOn(1));
}

// The handlers of a connection that is gone run to their end; what they hold is freed then.
TEST(Http2Lifetime, HandlersOutliveTheirConnectionAndLetGoOfEverything) {
    // The use count of this body is the measure. The handler captures the variable by reference,
    // so the lambda itself adds nothing to it.
    auto body = Body::Of("held");
    Gate gate;
    std::atomic<int> done{0};
    H2Server server([&](const Request&, Response& response) -> asio::awaitable<void> {
        response.body = body;
        co_await gate.Wait();
        ++done;
    });
    {
        H2Client client(server.Port());
        client.Handshake();
        client.Request(1, H2Client::Get("/a"));
        client.Request(3, H2Client::Get("/b"));
        gate.AwaitWaiting(2);
        // This test's own reference and one in the response of each waiting handler, 1 + 2. Both
        // set the body before they came to the gate.
        EXPECT_EQ(body.use_count(), 3);
    }
    server.AwaitConnectionsEnded(1);
    gate.Open();
    // The handlers resume on the server's one loop; the next connection's exchange there
    // comes after they have ended.
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/c"));
    EXPECT_EQ(client.Await(1).body, "held");
    // The two handlers whose connection is gone, and "/c", which found the gate open.
    EXPECT_EQ(done.load(), 3);
    ASSERT_TRUE(client.RoundTrip());
    EXPECT_EQ(body.use_count(), 1);
}

// What a handler holds, and whether it is still there.
struct HandlerState {
    std::string tag = "kept";
    // Fulfilled by the destructor, so the future taken from it tells a test on another thread when
    // the last owner has let go.
    std::promise<void> gone;
    ~HandlerState() { gone.set_value(); }
};

// The listener and the connection own the handler; its streams, still waiting when both have
// ended, keep it and run on it to their end.
TEST(Http2Lifetime, StreamsKeepTheirHandlerPastTheListenerAndTheConnection) {
    auto state = std::make_shared<HandlerState>();
    std::future<void> stateGone = state->gone.get_future();
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> served;
    // A lambda coroutine finds its captures in the closure, not in its own frame. If the closure
    // were freed while the handler waits at the gate, the lines after the wait would read freed
    // memory; so a waiting stream has to own its handler.
    H2Server server([state, &gate, &mutex, &served](const Request& request,
                                                    Response&) -> asio::awaitable<void> {
        co_await gate.Wait();
        std::lock_guard lock(mutex);
        served.push_back(state->tag + request.path);
    });
    // From here on the handler's capture is the one owner of the state, so the future speaks of
    // the handler itself.
    state.reset();
    {
        H2Client client(server.Port());
        client.Handshake();
        client.Request(1, H2Client::Get("/a"));
        client.Request(3, H2Client::Get("/b"));
        gate.AwaitWaiting(2);
    }
    server.AwaitConnectionsEnded(1);
    server.StopAccepting();
    // A wait of zero just asks: timeout means that the state still exists, although connection and
    // listener are gone.
    EXPECT_EQ(stateGone.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the handler went with its listener while its streams waited";
    gate.Open();
    stateGone.wait();  // the last stream has let go of it
    std::lock_guard lock(mutex);
    EXPECT_THAT(served, ::testing::UnorderedElementsAre("kept/a", "kept/b"));
}

TEST(Http2Body, IsSentFromTheHandlersSharedText) {
    // Large enough to live in a sealed file: HTTP/2 sends it from the file's mapping.
    auto body = Body::Sealed(std::string(100000, 's'));
    // A descriptor shows that the body is backed by a file, which is the case under test.
    ASSERT_GE(body->fd(), 0);
    H2Server server([body](const Request&, Response& response) -> asio::awaitable<void> {
        response.body = body;
        co_return;
    });
    // Measured, not assumed: this variable and the copy in the handler count too, and the checks
    // below look at the difference from this number.
    const long idle = body.use_count();
    H2Client client(server.Port());
    // A closed window holds the body back: each stream shares the text meanwhile.
    client.Handshake({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    client.Request(1, H2Client::Get("/held"));
    client.Request(3, H2Client::Get("/reset"));
    ASSERT_TRUE(client.RoundTrip());
    // One more reference for each of the two streams held back, so they share the text and do not
    // copy it.
    EXPECT_EQ(body.use_count(), idle + 2);

    client.Send(rstFrame(3, NGHTTP2_CANCEL));
    ASSERT_TRUE(client.RoundTrip());
    EXPECT_EQ(body.use_count(), idle + 1);

    client.GiveBackWindow();
    // 1 << 20 is more than the body's 100000 bytes. Both windows need it: the stream's was set to
    // 0, and the connection's 65535 would not let the whole body through.
    client.Send(windowUpdateFrame(0, 1 << 20) + windowUpdateFrame(1, 1 << 20));
    Reply reply = client.Await(1);
    EXPECT_TRUE(reply.body == *body);
    ASSERT_TRUE(client.RoundTrip());
    EXPECT_EQ(body.use_count(), idle);
}

// Streamed bodies: the sources of testing::SourceForPath, other paths a short text.
class Http2StreamedBody : public ::testing::Test {
protected:
    // Declared before the server, since the server's initializer hands it to the handler. The
    // tests read from it how often the sources were asked and when they went.
    std::shared_ptr<testing::TestSource::Probe> probe =
        std::make_shared<testing::TestSource::Probe>();
    H2Server server{testing::SourceHandler(probe)};
};

TEST_F(Http2StreamedBody, IsSentWholeOrTheStreamIsReset) {
    // The text is "hello world", 11 bytes. By this table "/short" announces 12 and "/long" 10, so
    // neither stream can end as announced and both are reset.
    struct Case {
        const char* path;
        std::optional<std::string> contentLength;
        std::optional<std::uint32_t> reset;
    } cases[] = {
        {"/known", "11", std::nullopt},
        {"/unknown", std::nullopt, std::nullopt},
        {"/fail", std::nullopt, NGHTTP2_INTERNAL_ERROR},
        {"/short", "12", NGHTTP2_INTERNAL_ERROR},
        {"/long", "10", NGHTTP2_INTERNAL_ERROR},
    };
    H2Client client(server.Port());
    client.Handshake();
    std::uint32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        client.Request(id, H2Client::Get(c.path));
        Reply reply = client.Await(id);
        EXPECT_EQ(reply.reset, c.reset);
        // Body and length are compared for whole replies alone; how much of a failing one arrives
        // before its reset is not fixed.
        if (!c.reset) {
            EXPECT_EQ(reply.body, "hello world");
            EXPECT_TRUE(reply.ended);
            EXPECT_EQ(reply.Field("content-length"), c.contentLength);
        }
        id += 2;
    }
    // The connection goes on.
    client.Request(id, H2Client::Get("/next"));
    EXPECT_EQ(client.Await(id).body, "path=/next");
}

TEST_F(Http2StreamedBody, HeadSendsTheFieldsOnlyAndNeverAsksTheSource) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/known", "a.example", "HEAD"));
    Reply reply = client.Await(1);
    EXPECT_TRUE(reply.headersEndStream);
    EXPECT_EQ(reply.Field("content-length"), "11");
    // Waits for the source to be gone, so no later call can be missed by the count below.
    probe->WaitDestroyed();
    EXPECT_EQ(probe->nexts.load(), 0);
}

TEST_F(Http2StreamedBody, AResetStreamOrAGoneClientEndsAnEndlessBody) {
    {
        H2Client client(server.Port());
        client.Handshake();
        client.GiveBackWindow();
        client.Request(1, H2Client::Get("/endless"));
        client.Request(3, H2Client::Get("/endless"));
        // At least one of the two bodies is under way before the reset is sent.
        client.Until(NGHTTP2_DATA);
        client.Send(rstFrame(1, NGHTTP2_CANCEL));
        // The first source goes while the connection is still open. The second ends when the
        // client closes it at the end of this scope.
        probe->WaitDestroyed(1);
    }
    probe->WaitDestroyed(2);
    EXPECT_GE(probe->nexts.load(), 1);
}

// Client time limits at a fraction of a second; "/late" answers after three times that.
class Http2TimeLimits : public ::testing::Test {
protected:
    static constexpr auto kLimit = std::chrono::milliseconds(300);

    // Declared before the server: the limits are in place when it starts, and this object is still
    // there when its thread is joined.
    limits::testing::ScopedLimits scoped{limits::testing::ScopedLimits::ClientLimits(kLimit)};
    Pages pages;
    // Kept as a member because the coroutine it returns uses the closure for as long as it runs.
    // It is declared before the server and so outlives the server's loops.
    Handler pagesHandler = pages.MakeHandler();
    H2Server server{[this](const Request& request, Response& response) -> asio::awaitable<void> {
        if (request.path == "/late") {
            // 900 ms against a limit of 300. The error value of the wait is ignored.
            asio::steady_timer timer(co_await asio::this_coro::executor, 3 * kLimit);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_await pagesHandler(request, response);
    }};
};

TEST_F(Http2TimeLimits, AConnectionWithNothingInProgressIsClosed) {
    struct Case {
        const char* title;
        std::vector<std::pair<std::uint16_t, std::uint32_t>> settings;
        std::string path;
        bool endHeaders;
    } cases[] = {
        {"idle after its reply", {}, "/page", true},
        {"a request head never finished", {}, "/page", false},
        // The body waits for a window the client never opens.
        {"a reply the client takes nothing of",
         {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}},
         "/big",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        H2Client client(server.Port());
        client.Handshake(c.settings);
        // Without END_HEADERS the server has to wait for a CONTINUATION, and none is ever sent.
        std::uint8_t flags =
            NGHTTP2_FLAG_END_STREAM | (c.endHeaders ? NGHTTP2_FLAG_END_HEADERS : 0);
        client.Send(frameBytes(NGHTTP2_HEADERS, flags, 1, client.Block(H2Client::Get(c.path))));
        // Returning at all is the check: if the server kept the connection open, this read would
        // not end.
        client.ReadToEnd();
    }
}

TEST_F(Http2TimeLimits, AHandlerMayRunLongerThanEveryLimit) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/late"));
    // The client sends nothing for three times the limit. A running handler has to keep the
    // connection from being taken for idle.
    EXPECT_EQ(client.Await(1).body, "path=/late");
}

// ---------------------------------------------------------------------------------------------
// Hostile peers. Each ends its connection or stream as the protocol says; the server's one
// loop then serves the next connection.

TEST_F(Http2Test, ConnectionErrorsEndInGoaway) {
    struct Case {
        const char* name;
        // Called with the connection's own client, because a header block has to be coded with
        // that client's HPACK table.
        std::function<std::string(H2Client&)> input;  // after the handshake, unless `raw`
        std::uint32_t code;
        bool raw = false;
    };
    auto headers = [](H2Client& c, std::uint32_t stream, std::string path) {
        return frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                          stream, c.Block(H2Client::Get(std::move(path))));
    };
    auto continued = [](H2Client& c, int continuations) {
        // The HEADERS frame leaves the block open; the given number of CONTINUATION frames
        // follows, and the last of them closes it.
        std::string block = c.Block(H2Client::Get("/continued"));
        std::string out = frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, block);
        for (int i = 0; i < continuations; ++i) {
            // 0x90 is "accept-encoding: gzip, deflate" once more: only the count can be wrong.
            out += frameBytes(NGHTTP2_CONTINUATION,
                              i + 1 == continuations ? NGHTTP2_FLAG_END_HEADERS : 0, 1, "\x90");
        }
        return out;
    };
    // The window case overflows because the connection's window starts at 65535: adding 2^31-1
    // takes it past the largest window allowed.
    const std::vector<Case> cases = {
        {"not a client preface",
         [](H2Client&) { return std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n"); },
         NGHTTP2_PROTOCOL_ERROR, true},
        {"more SETTINGS entries than allowed",
         [](H2Client&) {
             return std::string(kPreface) +
                    settingsFrame(std::vector<std::pair<std::uint16_t, std::uint32_t>>(
                        33, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535}));
         },
         NGHTTP2_ENHANCE_YOUR_CALM, true},
        {"connection window over 2^31-1",
         [](H2Client&) { return windowUpdateFrame(0, 0x7fffffff); }, NGHTTP2_FLOW_CONTROL_ERROR},
        {"headers again on a stream whose request is in",
         [&](H2Client& c) {
             // Coded in a statement of its own: the order in which the two operands of + are
             // evaluated is not fixed, and blocks coded in another order than sent would not
             // decode.
             std::string first = headers(c, 1, "/slow");
             return first + headers(c, 1, "/again");
         },
         NGHTTP2_STREAM_CLOSED},
        {"a stream the server would open", [&](H2Client& c) { return headers(c, 2, "/even"); },
         NGHTTP2_PROTOCOL_ERROR},
        {"data on an idle stream", [](H2Client&) { return frameBytes(NGHTTP2_DATA, 0, 7, "body"); },
         NGHTTP2_PROTOCOL_ERROR},
        {"nine CONTINUATION frames", [&](H2Client& c) { return continued(c, 9); },
         NGHTTP2_ENHANCE_YOUR_CALM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H2Client client(server.Port());
        if (!c.raw) {
            client.Handshake();
        }
        client.Send(c.input(client));
        client.ReadToEnd();
        ASSERT_TRUE(client.Goaway());
        EXPECT_EQ(client.Goaway()->ErrorCode(), c.code);
        expectServes(server.Port());
    }
    // Lets go of a "/slow" handler that the case with headers sent twice may have left at the
    // gate.
    pages.gate.Open();

    // The bound is no lower than it says: eight continuations are served.
    H2Client client(server.Port());
    client.Handshake();
    client.Send(continued(client, 8));
    EXPECT_EQ(client.Await(1).body, "path=/continued");
}

TEST_F(Http2Test, StreamErrorsResetOnlyTheirStream) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/slow"));
    pages.gate.AwaitWaiting(1);
    // The stream's window stands at 65535, so this overflows it. On a stream that costs the stream
    // alone; on stream 0 the same increment ends the connection, as tested above.
    client.Send(windowUpdateFrame(1, 0x7fffffff));
    EXPECT_EQ(client.Await(1).reset, NGHTTP2_FLOW_CONTROL_ERROR);
    client.Request(3, H2Client::Get("/three"));
    EXPECT_EQ(client.Await(3).body, "path=/three");
    // nghttp2 keeps no list of the streams it has closed: a lower or reused stream id is not
    // an error to it, but the request is ignored.
    client.Request(1, H2Client::Get("/reused"));
    client.Request(5, H2Client::Get("/five"));
    EXPECT_EQ(client.Await(5).body, "path=/five");
    // Await(1) took the first reply out of the client's map, so a hit here could come from the
    // reused id alone. The reply on stream 5 shows that the server had read past it.
    EXPECT_FALSE(client.SeenOn(1));
    pages.gate.Open();
}

TEST(Http2Limits, StreamsPastTheConcurrencyLimitAreRefused) {
    Pages pages;
    Http2Options options;
    options.maxConcurrentStreams = 4;
    H2Server server(pages.MakeHandler(), options);
    // Ids 1, 3, 5 and so on, all in one piece. With five streams and a limit of 4 the one too many
    // is stream 9.
    auto opening = [](H2Client& client, int streams) {
        std::string out;
        for (int i = 0; i < streams; ++i) {
            out += frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                              1 + 2 * i, client.Block(H2Client::Get("/slow")));
        }
        return out;
    };
    {
        // Before the peer has acknowledged the limit, the stream past it is refused...
        H2Client client(server.Port());
        // Sent without Handshake(), all in one write: the server cannot have an acknowledgement of
        // its SETTINGS when these requests come in.
        client.Send(std::string(kPreface) + settingsFrame({}) + opening(client, 5));
        EXPECT_EQ(client.Await(9).reset, NGHTTP2_REFUSED_STREAM);
        pages.gate.AwaitWaiting(4);
    }
    {
        // ...after, it breaks the protocol.
        H2Client client(server.Port());
        client.Handshake();
        ASSERT_TRUE(client.RoundTrip());  // our acknowledgement is in
        client.Send(opening(client, 5));
        client.ReadToEnd();
        ASSERT_TRUE(client.Goaway());
        EXPECT_EQ(client.Goaway()->ErrorCode(), NGHTTP2_PROTOCOL_ERROR);
    }
    pages.gate.Open();
    expectServes(server.Port());
}

TEST(Http2Limits, HandlersOfResetStreamsCountUntilTheyEnd) {
    Pages pages;
    Http2Options options;
    options.maxConcurrentStreams = 4;
    H2Server server(pages.MakeHandler(), options);
    H2Client client(server.Port());
    client.Handshake();
    std::uint32_t stream = 1;
    for (int i = 1; i <= 4; ++i, stream += 2) {
        client.Request(stream, H2Client::Get("/slow"));
        pages.gate.AwaitWaiting(i);
        // The reset frees the stream in the protocol's count, but its handler stays at the gate.
        // Waiting for its arrival first makes sure that it has started; a reset that comes too
        // early could leave nothing to count.
        client.Send(rstFrame(stream, NGHTTP2_CANCEL));
    }
    client.Request(stream, H2Client::Get("/one-too-many"));
    EXPECT_EQ(client.Await(stream).reset, NGHTTP2_REFUSED_STREAM);
    EXPECT_EQ(pages.gate.Waiting(), 4);

    pages.gate.Open();
    // All four must have run to their end before the next request can find room.
    pages.AwaitDone(4);
    stream += 2;
    client.Request(stream, H2Client::Get("/now"));
    EXPECT_EQ(client.Await(stream).body, "path=/now");
}

TEST_F(Http2Test, RapidResetEndsInGoaway) {
    H2Client client(server.Port());
    client.Handshake();
    std::string burst;
    const std::uint32_t streams = 3000;
    for (std::uint32_t i = 0; i < streams; ++i) {
        std::uint32_t id = 1 + 2 * i;
        burst += frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                            client.Block(H2Client::Get("/slow")));
        burst += rstFrame(id, NGHTTP2_CANCEL);
    }
    // The result is not looked at: the server may close the connection while the burst is still
    // being written.
    client.Send(burst);
    client.ReadToEnd();
    ASSERT_TRUE(client.Goaway());
    EXPECT_EQ(client.Goaway()->ErrorCode(), NGHTTP2_INTERNAL_ERROR);
    // The token bucket lets 1000 resets through at once, a few more as time passes.
    Http2Options defaults;
    // The n-th stream has the id 2n - 1. With a burst of 1000 the last stream taken is at least
    // 1999; the next check wants it below 5999, the id of the last one sent, so the server stopped
    // before the end.
    EXPECT_GE(client.Goaway()->LastStream(), 2 * defaults.resetBurst - 1);
    EXPECT_LT(client.Goaway()->LastStream(), 2 * streams - 1);
    // Requests reset in the same read never start their handler.
    EXPECT_LE(pages.gate.Waiting(), static_cast<int>(defaults.maxConcurrentStreams));
    pages.gate.Open();
    expectServes(server.Port());
}

// HPACK by hand, so that the test controls what goes into the server's dynamic table.
std::string hpackLength(std::size_t n, std::uint8_t prefix = 0) {
    // An HPACK integer with a prefix of 7 bits. Below 127 it is one byte; from there on it is 127
    // and then the rest in groups of seven bits, lowest first, with the top bit set on all but the
    // last. 4000 leaves 3873, which is 30 * 128 + 33, and gives 7f a1 1e; 127 itself gives 7f 00.
    std::string out;
    if (n < 127) {
        out.push_back(static_cast<char>(prefix | n));
        return out;
    }
    out.push_back(static_cast<char>(prefix | 127));
    n -= 127;
    while (n >= 128) {
        out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
    return out;
}

// Fields as literals with a new name; `indexed` adds them to the dynamic table.
std::string literalBlock(const Fields& fields, bool indexed = false) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Both forms say that the name follows as text: 0x40 also stores the field in the dynamic
        // table, 0x00 leaves the table as it is. The lengths keep their top bit clear, which means
        // no Huffman coding.
        out.push_back(indexed ? '\x40' : '\x00');
        out += hpackLength(name.size()) + name + hpackLength(value.size()) + value;
    }
    return out;
}

TEST_F(Http2Test, HpackBombIsCountedNotKept) {
    H2Client client(server.Port());
    client.Handshake();
    // The blocks of this test come from literalBlock() and not from client.Block(), whose coder
    // would know nothing of the entry added by hand.
    auto headers = [](std::uint32_t stream, const std::string& block) {
        return frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                          stream, block);
    };
    // A 4000-byte field goes into the dynamic table (as entry 62)...
    client.Send(headers(1, literalBlock(H2Client::Get("/seed")) +
                               literalBlock({{"x-bomb", std::string(4000, 'b')}}, true)));
    // The entry takes 6 + 4000 + 32 = 4038 of the table's 4096 bytes, so it fits. HPACK's static
    // table has 61 entries, which makes the newest dynamic one number 62, and 0xbe below is 0x80 |
    // 62, a reference to it.
    EXPECT_EQ(client.Await(1).body, "path=/seed");
    // ...then one frame names it 16000 times, a byte each: 64 MB of fields from 16 KiB.
    client.Send(headers(3, literalBlock(H2Client::Get("/bomb")) + std::string(16000, '\xbe')));
    Reply reply = client.Await(3);
    EXPECT_EQ(reply.status, 431);
    client.Send(headers(5, literalBlock(H2Client::Get("/after"))));
    EXPECT_EQ(client.Await(5).body, "path=/after");
}

TEST(Http2Floods, APeerThatAsksWithoutReadingIsCutOff) {
    struct Case {
        const char* name;
        // A CONTINUATION may only follow a HEADERS frame whose block is still open, so that case
        // needs one first. The others open with an empty string, which sends nothing.
        std::function<std::string(H2Client&)> opening;
        std::string repeated;
    };
    auto frames = [](const std::string& frame) {
        std::string out;
        for (int i = 0; i < 1000; ++i) {
            out += frame;
        }
        return out;
    };
    const std::vector<Case> cases = {
        {"PING", [](H2Client&) { return std::string(); }, frames(pingFrame())},
        {"SETTINGS", [](H2Client&) { return std::string(); },
         frames(settingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535}}))},
        {"CONTINUATION",
         [](H2Client& c) {
             return frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1,
                               c.Block(H2Client::Get("/")));
         },
         frames(frameBytes(NGHTTP2_CONTINUATION, 0, 1, "\x90"))},
    };
    Pages pages;
    Http2Options options;
    options.closeGrace = std::chrono::milliseconds(10);
    H2Server server(pages.MakeHandler(), options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H2Client client(server.Port());
        client.Handshake();
        client.Send(c.opening(client));
        // What the peer gets in before the server stops reading is bounded by the socket
        // buffers, not by the server's memory.
        const std::size_t limit = std::size_t(1) << 30;
        // Staying under the limit means that a Send failed, so the server closed the connection.
        // For PING each chunk is 1000 frames of 17 bytes.
        EXPECT_LT(client.Flood(c.repeated, limit), limit);
        client.ReadToEnd();
        expectServes(server.Port());
    }
}

// ---------------------------------------------------------------------------------------------
// The session alone, without a socket: what it does with input, exactly.

class SessionDriver {
public:
    // The session runs on io_, and io_ runs nowhere but in Feed(): between two calls the session
    // stands still, so its state and output can be checked exactly. The members are declared in
    // the order in which these initializers need them.
    explicit SessionDriver(Handler handler, Http2Options options = {})
        : handler_(std::make_shared<const Handler>(std::move(handler))),
          session_(detail::Http2Session::Create(io_.get_executor(), handler_, "192.0.2.1:1234",
                                                options)) {}

    // Feeds `bytes` from inside the loop, as the connection does; handlers that do not wait
    // answer before it returns.
    bool Feed(std::string_view bytes) {
        bool more = false;
        asio::post(io_, [&] {
            more = session_->Receive(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size());
        });
        // run() returns when no work is left and leaves the context stopped, so each further run
        // needs a restart() first. A handler with a timer still pending would keep run(), and with
        // it Feed(), from returning.
        io_.restart();
        io_.run();
        return more;
    }
    // One Output() call: the bytes of one write.
    std::string TakeOneWrite() {
        std::string out;
        // The buffers point to memory that is not the test's, so the bytes are copied before
        // Consumed() reports them as written. With nothing to send the result is an empty string.
        auto buffers = session_->Output();
        for (const auto& b : buffers) {
            out.append(static_cast<const char*>(b.data()), b.size());
        }
        session_->Consumed(out.size());
        return out;
    }
    detail::Http2Session& Session() { return *session_; }

private:
    asio::io_context io_;
    std::shared_ptr<const Handler> handler_;
    std::shared_ptr<detail::Http2Session> session_;
};

std::vector<Frame> parseFrames(std::string_view bytes) {
    std::vector<Frame> frames;
    // Fewer than 9 bytes at the end are ignored. A last frame that is cut short is kept with the
    // payload there is, and the minimum below keeps the removal within the input. Header blocks
    // stay undecoded.
    while (bytes.size() >= 9) {
        auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
        std::size_t length = (std::size_t(b(0)) << 16) | (b(1) << 8) | b(2);
        Frame frame;
        frame.type = b(3);
        frame.flags = b(4);
        frame.stream = ((std::uint32_t(b(5)) << 24) | (b(6) << 16) | (b(7) << 8) | b(8));
        frame.payload = std::string(bytes.substr(9, length));
        frames.push_back(std::move(frame));
        bytes.remove_prefix(std::min(bytes.size(), 9 + length));
    }
    return frames;
}

TEST(Http2Session, ASmallReplyIsOneWrite) {
    SessionDriver driver([](const Request& request, Response& response) -> asio::awaitable<void> {
        response.body = Body::Of("hello " + request.path);
        co_return;
    });
    nghttp2_hd_deflater* deflater = nullptr;
    nghttp2_hd_deflate_new(&deflater, 4096);
    std::string block;
    {
        std::vector<nghttp2_nv> nva;
        Fields fields = H2Client::Get("/x");
        for (auto& [n, v] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                           reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(), 0});
        }
        block.resize(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()));
        auto n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(block.data()),
                                       block.size(), nva.data(), nva.size());
        block.resize(static_cast<std::size_t>(n));
    }
    nghttp2_hd_deflate_del(deflater);
    ASSERT_TRUE(driver.Feed(
        std::string(kPreface) + settingsFrame({}) +
        frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, block)));
    auto frames = parseFrames(driver.TakeOneWrite());
    std::vector<std::uint8_t> types;
    for (const auto& f : frames) types.push_back(f.type);
    // The server's own SETTINGS, its acknowledgement of the client's, then the reply. All four
    // come out of one Output() call, so on a socket they would be one write.
    EXPECT_EQ(types, (std::vector<std::uint8_t>{NGHTTP2_SETTINGS, NGHTTP2_SETTINGS, NGHTTP2_HEADERS,
                                                NGHTTP2_DATA}));
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3].payload, "hello /x");
    EXPECT_EQ(frames[3].flags & NGHTTP2_FLAG_END_STREAM, NGHTTP2_FLAG_END_STREAM);
    EXPECT_EQ(driver.TakeOneWrite(), "");
}

// A request whose handler has not started yet when its session and every other owner of the
// handler go: the handler still runs, on what it holds.
TEST(Http2Session, AStreamStartedAfterItsSessionEndedRunsItsHandler) {
    auto state = std::make_shared<HandlerState>();
    std::future<void> stateGone = state->gone.get_future();
    std::vector<std::string> served;
    // Held by shared_ptr so that this test can give up its own reference below and leave the
    // session as the owner.
    auto handler = std::make_shared<const Handler>(
        [state, &served](const Request& request, Response&) -> asio::awaitable<void> {
            served.push_back(state->tag + request.path);
            co_return;
        });
    state.reset();
    asio::io_context io;
    auto session = detail::Http2Session::Create(io.get_executor(), handler, "192.0.2.1:1", {});
    ASSERT_TRUE(session);
    handler.reset();
    std::string input =
        std::string(kPreface) + settingsFrame({}) +
        frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                   literalBlock(H2Client::Get("/queued")));
    asio::post(io, [&] {
        EXPECT_TRUE(
            session->Receive(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
        session.reset();  // before the stream's coroutine has run
    });
    // The session is gone after the first posted step; the stream's coroutine runs later in this
    // same call.
    io.run();
    EXPECT_THAT(served, ::testing::ElementsAre("kept/queued"));
    // With the handler finished, nothing holds the state any longer, so the future is ready
    // without a wait.
    EXPECT_EQ(stateGone.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(Http2Session, AckFloodsAreBoundedAndEndInGoaway) {
    struct Case {
        const char* name;
        std::string frame;
    };
    const std::vector<Case> cases = {
        {"PING", pingFrame()},
        {"SETTINGS", settingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Http2Options options;
        options.maxOutboundAcks = 100;
        SessionDriver driver([](const Request&, Response&) -> asio::awaitable<void> { co_return; },
                             options);
        ASSERT_TRUE(driver.Feed(std::string(kPreface) + settingsFrame({})));
        // The peer reads nothing: the acknowledgements pile up in the session, up to the limit.
        std::size_t fed = 0;
        // Feed() turns false when the session wants no more input. The factor of 10 merely ends
        // the loop if the bound should not hold.
        while (fed < 10 * options.maxOutboundAcks && driver.Feed(c.frame)) {
            ++fed;
        }
        EXPECT_LE(fed, options.maxOutboundAcks + 1);
        std::string out;
        while (!driver.Session().Finished()) {
            std::string write = driver.TakeOneWrite();
            // An empty write before the session has finished would keep this loop going for ever,
            // so it ends the test.
            ASSERT_FALSE(write.empty());
            out += write;
        }
        auto frames = parseFrames(out);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().type, NGHTTP2_GOAWAY);
        EXPECT_EQ(frames.back().ErrorCode(), NGHTTP2_ENHANCE_YOUR_CALM);
        // The acknowledgements up to the limit, and room for four other frames such as the
        // server's SETTINGS and the GOAWAY.
        EXPECT_LE(frames.size(), options.maxOutboundAcks + 4);
    }
}

}  // namespace
}  // namespace vesk::net
