#pragma once

// Test helpers: a real server on 127.0.0.1 with a port of the kernel's choice, run by a few
// event loops, and a blocking client that writes raw bytes and parses responses with Beast.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <csignal>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/log/log.hpp"
#include "internal/log/testing/log_capture.hpp"
#include "internal/net/server.hpp"

namespace vesk::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using log::testing::LogCapture;

// Limits with every client time limit set to `limit`.
inline limits::Limits ClientLimits(limits::Duration limit) {
    limits::Limits l;
    l.requestHead = l.keepAliveIdle = l.tlsHandshake = l.http2Idle = l.send = limit;
    return l;
}

// ServeHttp on a loopback listener, with `threads` event loops as the server runs them and the
// client limits of `limits`, until destruction. Like the program, it ignores SIGPIPE: a file
// body sent to a client that left would kill the test instead.
class LoopbackServer {
public:
    explicit LoopbackServer(Handler handler, Http1Options options = {}, unsigned threads = 2,
                            const limits::Limits& limits = {})
        : loops_(threads, limits) {
        std::signal(SIGPIPE, SIG_IGN);
        auto listener = Listen(loops_.Accepting(), "127.0.0.1:0");
        if (!listener) {
            throw std::runtime_error(listener.error().message);
        }
        acceptor_.emplace(std::move(*listener));
        port_ = acceptor_->local_endpoint().port();
        asio::co_spawn(loops_.Accepting(),
                       ServeHttp(*acceptor_, std::move(handler), options, &loops_),
                       [this](std::exception_ptr, Error error) {
                           std::lock_guard lock(mutex_);
                           ended_ = std::move(error);
                       });
        runner_ = std::thread([this] { loops_.Run(); });
    }
    ~LoopbackServer() {
        loops_.Stop();
        runner_.join();
    }

    unsigned short Port() const { return port_; }
    asio::io_context& Io() { return loops_.First(); }

private:
    EventLoops loops_;
    std::optional<tcp::acceptor> acceptor_;
    unsigned short port_ = 0;
    std::thread runner_;
    std::mutex mutex_;
    std::optional<Error> ended_;
};

// One blocking client connection.
class Client {
public:
    // A `receiveBuffer` size, when given, keeps what the connection takes in before the client
    // reads small.
    explicit Client(unsigned short port, int receiveBuffer = 0) : socket_(io_) {
        if (receiveBuffer > 0) {
            socket_.open(tcp::v4());
            socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        }
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }

    void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

    // The next response; `head` for the answer to a HEAD request (no body follows).
    http::response<http::string_body> Read(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.skip(head);
        parser.body_limit(boost::none);
        http::read(socket_, buffer_, parser);
        return parser.release();
    }

    // Everything the server still sends until it closes the connection; `end`, when given,
    // gets how it closed (eof for a clean close, connection_reset for a reset).
    std::string ReadToEnd(boost::system::error_code* end = nullptr) {
        std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.clear();
        boost::system::error_code ec;
        char chunk[4096];
        for (;;) {
            std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
            if (ec) {
                break;
            }
            out.append(chunk, n);
        }
        if (end != nullptr) {
            *end = ec;
        }
        return out;
    }

    // Whatever has arrived, at least one byte.
    std::string ReadSome() {
        char chunk[4096];
        std::size_t n = socket_.read_some(asio::buffer(chunk));
        return std::string(chunk, n);
    }

    // Closes the connection with a reset, as a client that crashed or gave up.
    void Reset() {
        socket_.set_option(asio::socket_base::linger(true, 0));
        socket_.close();
    }

    // True when the server has closed the connection (and sent nothing more).
    bool Closed() { return buffer_.size() == 0 && ReadToEnd().empty(); }

    std::string LocalAddress() const {
        auto local = socket_.local_endpoint();
        return local.address().to_string() + ":" + std::to_string(local.port());
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

}  // namespace vesk::net::testing
