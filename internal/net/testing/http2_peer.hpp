#pragma once

// Test peers for the HTTP/2 connection: a loopback server running ServeHttp2 on every
// connection, a client that builds and reads frames by hand, handlers to serve, and a driver
// of the session alone, without a socket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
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

#include "internal/limits/limits.hpp"
#include "internal/log/testing/log_capture.hpp"
#include "internal/net/http2.hpp"
#include "internal/net/server.hpp"
#include "internal/net/testing/body_source.hpp"

namespace vesk::net::testing {

// How long a test waits for an event before it fails: a bound on the test, not a limit of the
// server's.
inline constexpr std::chrono::seconds kTestBound{60};

using tcp = asio::ip::tcp;
using Fields = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------
// The server side: ServeHttp2 on every connection of a loopback listener (prior knowledge;
// production speaks HTTP/2 only behind TLS).

inline asio::awaitable<void> serveConnection(TcpSocket socket, std::string remote,
                                             std::shared_ptr<const Handler> handler,
                                             std::shared_ptr<const Http2Options> options,
                                             std::shared_ptr<std::function<void()>> ended) {
    ConnectionWatch watch(socket);
    co_await ServeHttp2(socket, handler, remote, *options, &watch);
    boost::system::error_code ignored;
    socket.close(ignored);
    (*ended)();
}

class H2Server {
public:
    explicit H2Server(Handler handler, Http2Options options = {}, unsigned threads = 1,
                      const limits::Limits& limits = {})
        : loops_(threads, limits) {
        auto listener = Listen(loops_.First(), "127.0.0.1:0");
        if (!listener) {
            throw std::runtime_error(listener.error().message);
        }
        acceptor_.emplace(std::move(*listener));
        port_ = acceptor_->local_endpoint().port();
        auto sharedHandler = std::make_shared<const Handler>(std::move(handler));
        auto sharedOptions = std::make_shared<const Http2Options>(options);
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
                           std::lock_guard lock(mutex_);
                           acceptEnded_ = true;
                           changed_.notify_all();
                       });
        runner_ = std::thread([this] { loops_.Run(); });
    }
    ~H2Server() {
        loops_.Stop();
        runner_.join();
    }

    unsigned short Port() const { return port_; }

    // Waits until `n` connections have ended on the server side.
    void AwaitConnectionsEnded(int n) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kTestBound, [&] { return connectionsEnded_ >= n; })) {
            ADD_FAILURE() << "still not so: connectionsEnded_ >= n";
        }
    }

    // Begins the server's stop on every loop (DrainConnections); returns at once.
    void BeginStop() {
        for (std::size_t i = 0; i < loops_.Size(); ++i) {
            asio::post(loops_.At(i), [loop = loops_.At(i)] { DrainConnections(loop, [] {}); });
        }
    }

    // Closes the listener and waits until its accept loop has ended.
    void StopAccepting() {
        asio::post(loops_.First(), [this] { acceptor_->close(); });
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kTestBound, [&] { return acceptEnded_; })) {
            ADD_FAILURE() << "still not so: acceptEnded_";
        }
    }

private:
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
        auto timer =
            std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        {
            std::lock_guard lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            if (open_) {
                co_return;
            }
            timers_.push_back(timer);
        }
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        for (auto& weak : timers_) {
            if (auto timer = weak.lock()) {
                asio::post(timer->get_executor(), [timer] { timer->cancel(); });
            }
        }
        timers_.clear();
    }
    // Waits until `n` handlers have come to the gate.
    void AwaitWaiting(int n) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kTestBound, [&] { return waiting_ >= n; })) {
            ADD_FAILURE() << "still not so: waiting_ >= n";
        }
    }
    int Waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
    std::vector<std::weak_ptr<asio::steady_timer>> timers_;
};

// ---------------------------------------------------------------------------------------------
// The client side: frames built and read by hand, header blocks through nghttp2's HPACK coder.

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline std::string frameBytes(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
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

inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

inline std::string settingsFrame(
    const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
    std::string payload;
    for (auto [id, value] : entries) {
        payload.push_back(static_cast<char>(id >> 8));
        payload.push_back(static_cast<char>(id));
        payload += be32(value);
    }
    return frameBytes(NGHTTP2_SETTINGS, 0, 0, payload);
}

inline std::string pingFrame(std::uint8_t flags = 0) {
    return frameBytes(NGHTTP2_PING, flags, 0, std::string(8, 'p'));
}

inline std::string rstFrame(std::uint32_t stream, std::uint32_t code) {
    return frameBytes(NGHTTP2_RST_STREAM, 0, stream, be32(code));
}

inline std::string windowUpdateFrame(std::uint32_t stream, std::uint32_t increment) {
    return frameBytes(NGHTTP2_WINDOW_UPDATE, 0, stream, be32(increment));
}

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
    Fields fields;  // decoded, for HEADERS

    std::uint32_t LastStream() const {  // GOAWAY
        auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(payload.at(i)); };
        return ((std::uint32_t(b(0)) << 24) | (b(1) << 16) | (b(2) << 8) | b(3)) & 0x7fffffff;
    }
    std::uint32_t ErrorCode() const {  // RST_STREAM, GOAWAY
        std::size_t at = type == NGHTTP2_GOAWAY ? 4 : 0;
        auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(payload.at(at + i)); };
        return (std::uint32_t(b(0)) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    }
};

struct Reply {
    std::optional<int> status;
    Fields fields;
    std::string body;
    std::optional<std::uint32_t> reset;
    bool ended = false;  // END_STREAM seen
    bool headersEndStream = false;
    int dataFrames = 0;

    std::optional<std::string> Field(std::string_view name) const {
        for (const auto& [n, v] : fields) {
            if (n == name) {
                return v;
            }
        }
        return std::nullopt;
    }
};

class H2Client {
public:
    explicit H2Client(unsigned short port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));

        socket_.set_option(tcp::no_delay(true));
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
        asio::write(socket_, asio::buffer(bytes), ec);
        return !ec;
    }

    // The preface and our SETTINGS; then waits for the server's SETTINGS and acknowledges it.
    void Handshake(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {}) {
        Send(std::string(kPreface) + settingsFrame(settings));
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
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
        auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()),
                                       out.size(), nva.data(), nva.size());
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }

    static Fields Get(std::string path, std::string authority = "a.example",
                      std::string method = "GET") {
        return {{":method", std::move(method)},
                {":scheme", "https"},
                {":authority", std::move(authority)},
                {":path", std::move(path)}};
    }

    void Request(std::uint32_t stream, const Fields& fields, bool endStream = true) {
        std::uint8_t flags = NGHTTP2_FLAG_END_HEADERS | (endStream ? NGHTTP2_FLAG_END_STREAM : 0);
        Send(frameBytes(NGHTTP2_HEADERS, flags, stream, Block(fields)));
    }

    // Reads `buffer` whole; a server that sends nothing for kTestBound fails the read instead
    // of hanging the test.
    void readBounded(asio::mutable_buffer buffer, boost::system::error_code& ec) {
        auto* at = static_cast<char*>(buffer.data());
        std::size_t left = buffer.size();
        while (left > 0) {
            pollfd ready{socket_.native_handle(), POLLIN, 0};
            int n = ::poll(&ready, 1, static_cast<int>(kTestBound.count() * 1000));
            if (n == 0) {
                ADD_FAILURE() << "the server sent nothing for " << kTestBound.count() << " s";
                ec = asio::error::timed_out;
                return;
            }
            if (n < 0 && errno == EINTR) continue;
            std::size_t got = socket_.read_some(asio::buffer(at, left), ec);
            if (ec) return;
            at += got;
            left -= got;
        }
    }

    // The next frame, header blocks decoded; SETTINGS acknowledged and, with GiveBackWindow,
    // DATA answered with WINDOW_UPDATEs as a real client does. Nothing at the end of input.
    std::optional<Frame> Next() {
        Frame frame;
        std::array<std::uint8_t, 9> head;
        boost::system::error_code ec;
        readBounded(asio::buffer(head), ec);
        if (ec) {
            return std::nullopt;
        }
        std::size_t length = (std::size_t(head[0]) << 16) | (head[1] << 8) | head[2];
        frame.type = head[3];
        frame.flags = head[4];
        frame.stream =
            ((std::uint32_t(head[5]) << 24) | (head[6] << 16) | (head[7] << 8) | head[8]) &
            0x7fffffff;
        frame.payload.resize(length);
        readBounded(asio::buffer(frame.payload), ec);
        if (ec) {
            return std::nullopt;
        }
        if (frame.type == NGHTTP2_HEADERS || frame.type == NGHTTP2_CONTINUATION) {
            frame.fields = inflate(frame.payload, frame.type == NGHTTP2_HEADERS ? frame.flags : 0);
        }
        if (frame.type == NGHTTP2_SETTINGS && (frame.flags & NGHTTP2_FLAG_ACK) == 0) {
            Send(frameBytes(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
        }
        if (frame.type == NGHTTP2_GOAWAY) {
            goaway_ = frame;
        }
        if (frame.type == NGHTTP2_DATA && giveBackWindow_ && !frame.payload.empty()) {
            Send(windowUpdateFrame(0, frame.payload.size()) +
                 windowUpdateFrame(frame.stream, frame.payload.size()));
        }
        return frame;
    }

    // Frames until `stream` has ended (END_STREAM or RST_STREAM) or the connection has.
    Reply Await(std::uint32_t stream) {
        for (;;) {
            auto it = replies_.find(stream);
            if (it != replies_.end() && (it->second.ended || it->second.reset)) {
                Reply reply = std::move(it->second);
                replies_.erase(it);
                return reply;
            }
            auto frame = Next();
            if (!frame) {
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
            record(*frame);
            if (frame->type == type) {
                return frame;
            }
        }
        return std::nullopt;
    }

    // A PING round trip: everything the server did for earlier input is done once it returns.
    bool RoundTrip() {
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
        while (sent < limit && Send(chunk)) {
            sent += chunk.size();
        }
        return sent;
    }

    const std::optional<Frame>& Goaway() const { return goaway_; }
    void GiveBackWindow() { giveBackWindow_ = true; }
    bool SeenOn(std::uint32_t stream) const { return replies_.count(stream) > 0; }
    std::string LocalAddress() const {
        auto local = socket_.local_endpoint();
        return local.address().to_string() + ":" + std::to_string(local.port());
    }
    tcp::socket& Socket() { return socket_; }

private:
    void record(const Frame& frame) {
        if (frame.stream == 0) {
            return;
        }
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
            std::size_t pad = static_cast<std::uint8_t>(in[0]);
            in = in.substr(1, in.size() - 1 - pad);
        }
        if (flags & NGHTTP2_FLAG_PRIORITY) {
            in.remove_prefix(5);
        }
        Fields out;
        auto* data = reinterpret_cast<const std::uint8_t*>(in.data());
        std::size_t left = in.size();
        for (;;) {
            nghttp2_nv nv;
            int inflateFlags = 0;
            auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflateFlags, data, left, 1);
            if (n < 0) {
                ADD_FAILURE() << "bad header block from the server";
                return out;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
            if (inflateFlags & NGHTTP2_HD_INFLATE_EMIT) {
                out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                 std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            }
            if (inflateFlags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                return out;
            }
            if (n == 0 && left == 0) {
                return out;
            }
        }
    }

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
        return [this](const Request& request, Response& response) -> asio::awaitable<void> {
            {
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
                    response.status = std::stoi(request.path.substr(8));
                }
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
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Waits until `n` handlers have returned.
    void AwaitDone(int n) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kTestBound, [&] { return done_ >= n; })) {
            ADD_FAILURE() << "still not so: done_ >= n";
        }
    }

    Gate gate;
    const SharedBody big;

private:
    static std::string makeBig() {
        std::string text(3 * 1024 * 1024 + 17, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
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
inline void expectServes(unsigned short port) {
    H2Client client(port);
    client.Handshake();
    client.Request(1, H2Client::Get("/alive"));
    Reply reply = client.Await(1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "path=/alive");
}

class Http2Test : public ::testing::Test {
protected:
    Pages pages;
    H2Server server{pages.MakeHandler()};
};

// HPACK by hand, so that the test controls what goes into the server's dynamic table.
inline std::string hpackLength(std::size_t n, std::uint8_t prefix = 0) {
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
inline std::string literalBlock(const Fields& fields, bool indexed = false) {
    std::string out;
    for (const auto& [name, value] : fields) {
        out.push_back(indexed ? '\x40' : '\x00');
        out += hpackLength(name.size()) + name + hpackLength(value.size()) + value;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The session alone, without a socket.

class SessionDriver {
public:
    // With `watched`, the session sets a watch, as a connection's does; its limits never
    // expire here, since the driver only runs ready work.
    explicit SessionDriver(Handler handler, Http2Options options = {}, bool watched = false)
        : handler_(std::make_shared<const Handler>(std::move(handler))),
          watch_(watched ? std::make_unique<ConnectionWatch>(socket_) : nullptr),
          session_(detail::Http2Session::Create(io_.get_executor(), handler_, "192.0.2.1:1234",
                                                options, watch_.get())) {}
    ~SessionDriver() {
        if (session_) {
            session_->Fail();  // lets the watch go before the session does
        }
    }

    // Feeds `bytes` from inside the loop, as the connection does; handlers that do not wait
    // answer before it returns.
    bool Feed(std::string_view bytes) {
        bool more = false;
        asio::post(io_, [&] {
            more = session_->Receive(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size());
        });
        RunReady();
        return more;
    }
    // Runs the work that is ready (handlers, body sources); waits for nothing.
    std::size_t RunReady() {
        io_.restart();
        return io_.poll();
    }
    // One Output() call: the bytes of one write.
    std::string TakeOneWrite() {
        std::string out;
        auto buffers = session_->Output();
        for (const auto& b : buffers) {
            out.append(static_cast<const char*>(b.data()), b.size());
        }
        session_->Consumed(out.size());
        return out;
    }
    // Every write until the session has nothing more to send and no ready work to make more.
    std::string TakeAllWrites() {
        std::string out;
        for (;;) {
            std::string write = TakeOneWrite();
            if (write.empty() && RunReady() == 0) {
                return out;
            }
            out += write;
        }
    }
    detail::Http2Session& Session() { return *session_; }
    // Null when not watched.
    const ConnectionWatch* Watch() const { return watch_.get(); }

private:
    asio::io_context io_;
    TcpSocket socket_{io_.get_executor()};
    std::shared_ptr<const Handler> handler_;
    std::unique_ptr<ConnectionWatch> watch_;
    std::shared_ptr<detail::Http2Session> session_;
};

inline std::vector<Frame> parseFrames(std::string_view bytes) {
    std::vector<Frame> frames;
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

}  // namespace vesk::net::testing
