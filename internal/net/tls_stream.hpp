#pragma once

// A TLS server stream of our own over a TCP socket: OpenSSL reads and writes the socket itself
// through a small BIO, and the stream waits for readiness with the event loop. Unlike Asio's
// ssl::stream it keeps no buffers of its own beside OpenSSL's (which are released while the
// connection is idle), and its handshake can suspend while the server picks a certificate: the
// context's client-hello or certificate callback may ask to be called again, the stream then
// awaits the context's `resolveCertificate` and resumes the handshake.
//
// It offers what the connection loops take from a socket: get_executor(), async_read_some and
// async_write_some. One read and one write may be outstanding at a time; everything runs on the
// stream's one event-loop thread.

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/net/connection_watch.hpp"
#include "internal/net/executor.hpp"

namespace vesk::net {

namespace asio = boost::asio;

// What every TLS connection of a listener shares.
struct TlsContext {
    std::shared_ptr<SSL_CTX> ctx;
    // Called when the context's client-hello or certificate callback asked to be called again;
    // completes when it can decide. Runs on the connection's executor. `stopping`: the server
    // has begun to stop, so the decision starts no new work of its own.
    std::function<asio::awaitable<void>(SSL* ssl, bool stopping)> resolveCertificate;
};

// How a handshake ended.
struct TlsHandshakeResult {
    enum Kind {
        Done,       // established; Alpn() tells the protocol
        PlainHttp,  // the peer spoke plain HTTP: answer with the fixed 400 text
        Failed,     // `reason` says why
    } kind = Failed;
    std::string reason;
    // For a failure: the peer went away or its bytes stopped, TLS refused what it sent, or the
    // server had no certificate to present.
    enum Cause { Peer, Protocol, Certificate } cause = Peer;
};

// The error category of OpenSSL failures during reads and writes.
const boost::system::error_category& TlsCategory();

class TlsStream {
public:
    using executor_type = IoExecutor;

    // The stream shares `context` with the listener, which may end first.
    TlsStream(TcpSocket socket, std::shared_ptr<const TlsContext> context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    TcpSocket& Socket() { return socket_; }
    SSL* Native() const { return ssl_.get(); }

    // Reads the first bytes, tells plain HTTP apart, then runs the handshake to its end. A
    // watch, set to its handshake phase by the caller, is paused while the server obtains a
    // certificate and started over after: only the peer's part counts.
    asio::awaitable<TlsHandshakeResult> Handshake(ConnectionWatch* watch = nullptr);

    // The negotiated ALPN protocol, empty when none.
    std::string_view Alpn() const;

    // Completes when a read would find something: after a trip through the loop when OpenSSL
    // already holds bytes of the peer's, else when the socket becomes readable. An operation,
    // not a coroutine, so an idle connection waits without a frame of its own here.
    auto WaitReadable() {
        return asio::async_compose<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                   void(boost::system::error_code)>(WaitOp{this}, kWaitToken,
                                                                    socket_);
    }

    // Sends close_notify if the socket takes it now; never waits.
    void ShutdownNow();

    // Writes the buffers' first bytes (up to one gathered record) if the socket takes them now;
    // returns how many, 0 when it would wait. What is left unfinished must be offered again
    // from the same byte on, by write_now or async_write_some.
    template <class Buffers>
    std::size_t write_now(const Buffers& buffers, boost::system::error_code& ec) {
        std::size_t n = 0;
        Step step = writeOnce(gatherForWrite(buffers), n, ec);
        return step == Step::Done ? n : 0;
    }

    // Reads into the buffers' first non-empty buffer what OpenSSL holds or the socket has now;
    // returns how many bytes, 0 when it would wait or failed (then `ec` says why).
    template <class Buffers>
    std::size_t read_now(const Buffers& buffers, boost::system::error_code& ec) {
        std::size_t n = 0;
        Step step = readOnce(firstToFill(buffers), n, ec);
        return step == Step::Done ? n : 0;
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            IoOp<Buffers, false>{this, buffers, 0, {}, 0}, token, socket_);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            IoOp<Buffers, true>{this, buffers, 0, {}, 0}, token, socket_);
    }

private:
    enum class Step { Done, WantRead, WantWrite, Failed };

    struct Bio;
    friend struct Bio;

    // One SSL_read / SSL_write attempt on the buffers' first non-empty buffer (a write gathers
    // small buffers into one record first).
    Step readOnce(asio::mutable_buffer buffer, std::size_t& n, boost::system::error_code& ec);
    Step writeOnce(asio::const_buffer buffer, std::size_t& n, boost::system::error_code& ec);
    Step classify(int ret, boost::system::error_code& ec);
    template <class Buffers>
    asio::const_buffer gatherForWrite(const Buffers& buffers);
    template <class Buffers>
    static asio::mutable_buffer firstToFill(const Buffers& buffers) {
        auto first = asio::buffer_sequence_begin(buffers);
        auto last = asio::buffer_sequence_end(buffers);
        for (; first != last; ++first) {
            if (asio::mutable_buffer(*first).size() > 0) {
                return *first;
            }
        }
        return {};
    }

    static constexpr asio::as_tuple_t<asio::use_awaitable_t<>> kWaitToken{};

    // Whether OpenSSL holds bytes of the peer's; when not, the connection is about to wait and
    // lets go of its copy of the last reply.
    bool readableNow();

    struct WaitOp {
        TlsStream* s;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}) {
            if (started) {
                self.complete(ec);
                return;
            }
            started = true;
            if (s->readableNow()) {
                asio::post(s->socket_.get_executor(), std::move(self));
                return;
            }
            s->socket_.async_wait(TcpSocket::wait_read, std::move(self));
        }
    };

    template <class Buffers, bool Write>
    struct IoOp {
        TlsStream* s;
        Buffers buffers;
        int state = 0;  // 0 started, 1 waiting for readiness, 2 completing after a post
        boost::system::error_code result;
        std::size_t n = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}) {
            if (state == 2) {
                self.complete(result, n);
                return;
            }
            if (ec) {
                self.complete(ec, 0);
                return;
            }
            Step step;
            if constexpr (Write) {
                step = s->writeOnce(s->gatherForWrite(buffers), n, result);
            } else {
                step = s->readOnce(firstToFill(buffers), n, result);
            }
            if (step == Step::WantRead || step == Step::WantWrite) {
                state = 1;
                s->socket_.async_wait(
                    step == Step::WantRead ? TcpSocket::wait_read : TcpSocket::wait_write,
                    std::move(self));
                return;
            }
            if (state == 0) {
                // Completing inside the initiating call would resume the awaiting coroutine on
                // this stack; a trip through the loop keeps the stack flat.
                state = 2;
                asio::post(s->socket_.get_executor(), std::move(self));
                return;
            }
            self.complete(result, n);
        }
    };

    TcpSocket socket_;
    std::shared_ptr<const TlsContext> context_;
    std::unique_ptr<SSL, void (*)(SSL*)> ssl_;
    // The bytes read ahead to tell plain HTTP apart; OpenSSL reads them first.
    std::array<char, 5> prefix_{};
    unsigned char prefixLength_ = 0;
    unsigned char prefixUsed_ = 0;
    // While handshaking, OpenSSL's writes are collected and sent at each flush, one flight in
    // one system call.
    bool collectWrites_ = true;
    std::string pendingOut_;
    int lastErrno_ = 0;
    // A write gathered from several small buffers; kept until OpenSSL has taken it whole.
    std::string gathered_;
    bool gatherPending_ = false;
};

template <class Buffers>
asio::const_buffer TlsStream::gatherForWrite(const Buffers& buffers) {
    // A write that OpenSSL has not finished must be offered again with the same bytes.
    if (gatherPending_) {
        return asio::buffer(gathered_);
    }
    auto first = asio::buffer_sequence_begin(buffers);
    auto last = asio::buffer_sequence_end(buffers);
    while (first != last && asio::const_buffer(*first).size() == 0) {
        ++first;
    }
    if (first == last) {
        return {};
    }
    asio::const_buffer head = *first;
    // Small pieces (a reply head and a small body) go out as one record: fewer records and
    // system calls are worth a copy of a few KiB.
    constexpr std::size_t kGather = 16 * 1024;
    auto next = first;
    ++next;
    if (head.size() >= kGather || next == last) {
        return head;
    }
    gathered_.clear();
    for (; first != last && gathered_.size() < kGather; ++first) {
        asio::const_buffer b = *first;
        std::size_t take = std::min(b.size(), kGather - gathered_.size());
        gathered_.append(static_cast<const char*>(b.data()), take);
    }
    gatherPending_ = true;
    return asio::buffer(gathered_);
}

}  // namespace vesk::net
