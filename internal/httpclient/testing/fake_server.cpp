#include "internal/httpclient/testing/fake_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <mutex>
#include <thread>

namespace vesk::httpclient::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string serialize(const Reply& reply) {
    if (reply.raw) return *reply.raw;
    std::string reason = reply.reason;
    if (reason.empty())
        reason = std::string(http::obsolete_reason(http::int_to_status(reply.status)));
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
        if (sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding"))
            hasLength = true;
        out += name + ": " + value + "\r\n";
    }
    if (!hasLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n";
    out += reply.body;
    return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (sameName(n, name)) return v;
    }
    return std::nullopt;
}

struct FakeServer::Impl {
    Handler handler;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    unsigned short port = 0;
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;  // guarded by mutex
    int connections = 0;                    // guarded by mutex

    asio::awaitable<void> Serve(tcp::socket socket, int connection) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto& message = parser.get();
            RecordedRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message) {
                request.headers.emplace_back(std::string(field.name_string()),
                                             std::string(field.value()));
            }
            request.body = message.body();
            request.connection = connection;
            {
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            Reply reply = handler(request);
            asio::steady_timer timer(socket.get_executor());
            if (reply.hang) {
                timer.expires_at(asio::steady_timer::time_point::max());
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            if (reply.delay.count() > 0) {
                timer.expires_after(reply.delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            std::string bytes = serialize(reply);
            auto [wec, written] = co_await asio::async_write(socket, asio::buffer(bytes),
                                                             asio::as_tuple(asio::use_awaitable));
            if (wec || reply.close || !message.keep_alive()) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
        }
    }

    asio::awaitable<void> Accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            int connection;
            {
                std::lock_guard lock(mutex);
                connection = ++connections;
            }
            asio::co_spawn(io, Serve(std::move(socket), connection), [](std::exception_ptr) {});
        }
    }
};

FakeServer::FakeServer(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->Accept(), [](std::exception_ptr) {});
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeServer::~FakeServer() {
    impl_->io.stop();
    impl_->thread.join();
}

unsigned short FakeServer::Port() const { return impl_->port; }

std::string FakeServer::Url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RecordedRequest> FakeServer::Requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

int FakeServer::Connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

}  // namespace vesk::httpclient::testing
