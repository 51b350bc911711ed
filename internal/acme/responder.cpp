// The HTTP-01 challenge responder: a tiny plain-HTTP server that exists only while a challenge
// is pending. Each presented token has its own listener and strand; closing it waits until its
// accept loop has ended.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <mutex>

#include "internal/acme/acme.hpp"
#include "internal/acme/internal.hpp"
#include "internal/limits/limits.hpp"
#include "internal/log/log.hpp"

namespace vesk::acme {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// One open listener with the challenge it presents. Touched only on its strand, except for the
// immutable challenge texts.
struct Listener {
    Listener(Strand s, std::string d, std::string t, std::string k)
        : strand(std::move(s)),
          acceptor(strand),
          finished(strand, std::chrono::steady_clock::time_point::max()),
          domain(std::move(d)),
          token(std::move(t)),
          keyAuth(std::move(k)) {}

    Strand strand;
    tcp::acceptor acceptor;
    asio::steady_timer finished;  // cancelled when the accept loop has ended
    bool done = false;
    const std::string domain;
    const std::string token;
    const std::string keyAuth;
    // The server's client limits: the request from the accept, the answer's sending.
    limits::Duration requestHead;
    limits::Duration send;
};

std::string lowerFirst(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

http::response<http::string_body> answer(const Listener& l,
                                         const http::request<http::string_body>& req) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    std::string path;
    if (auto target = boost::urls::parse_origin_form(req.target())) {
        path = std::string(target->path());
    } else {
        res.result(http::status::bad_request);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "400 Bad Request";
        return res;
    }
    if (path != "/.well-known/acme-challenge/" + l.token) {
        res.result(http::status::not_found);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = "404 page not found\n";
        return res;
    }
    const std::string host(req[http::field::host]);
    const std::string method(req.method_string());
    res.result(http::status::ok);
    // The Host may carry the port the authority dialled; only its beginning has to match.
    if (req.method() == http::verb::get && host.compare(0, l.domain.size(), l.domain) == 0) {
        res.set(http::field::content_type, "text/plain");
        res.body() = l.keyAuth;
        log::Plain("[INFO] [{}] Served key authentication", l.domain);
    } else {
        log::Plain(
            "[WARN] Received request for domain {} with method {} but the domain did not match "
            "any challenge. Please ensure you are passing the {} header properly.",
            host, method, "Host");
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "TEST";
    }
    return res;
}

asio::awaitable<void> serveConnection(std::shared_ptr<Listener> l, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 16);
    stream.expires_after(l->requestHead);
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
            ec != beast::error::timeout) {
            http::response<http::string_body> bad{http::status::bad_request, 11};
            bad.keep_alive(false);
            bad.set(http::field::content_type, "text/plain; charset=utf-8");
            bad.body() = "400 Bad Request";
            bad.prepare_payload();
            stream.expires_after(l->send);
            co_await http::async_write(stream, bad, asio::as_tuple(asio::use_awaitable));
        }
    } else {
        const auto& req = parser.get();
        auto res = answer(*l, req);
        res.prepare_payload();
        stream.expires_after(l->send);
        if (req.method() == http::verb::head) {
            // Same header as a GET would get, no body.
            http::response_serializer<http::string_body> sr(res);
            sr.split(true);
            co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        } else {
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        }
    }
    // Keep-alive is off: every answer ends its connection.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::connection_aborted || ec == asio::error::no_memory ||
           ec.value() == ENFILE;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> l, std::string address) {
    auto delay = 5ms;
    for (;;) {
        auto [ec, socket] = co_await l->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) break;
            log::Plain("accept tcp {}: {}", address, lowerFirst(ec.message()));
            if (!temporaryAcceptError(ec)) break;
            asio::steady_timer wait(l->strand, delay);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
            delay = std::min<std::chrono::milliseconds>(delay * 2, 1s);
            continue;
        }
        delay = 5ms;
        asio::co_spawn(l->strand, serveConnection(l, std::move(socket)), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log::Plain("{}", ex.what());
            }
        });
    }
    l->done = true;
    l->finished.cancel();
}

// Runs on the listener's strand: stops accepting and waits until the accept loop has ended.
asio::awaitable<void> closeListener(std::shared_ptr<Listener> l) {
    beast::error_code ignored;
    l->acceptor.close(ignored);
    while (!l->done) co_await l->finished.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

struct ChallengeResponder::Impl {
    std::string host;
    std::string port;
    limits::Duration requestHead;
    limits::Duration send;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Listener>> listeners;  // by token; guarded by mutex
};

ChallengeResponder::ChallengeResponder(std::string host, std::string port,
                                       const limits::Limits& limits)
    : address_(detail::ResponderAddress(host, port)), impl_(std::make_shared<Impl>()) {
    impl_->requestHead = limits.requestHead;
    impl_->send = limits.send;
    impl_->host = std::move(host);
    impl_->port = port.empty() ? std::string("80") : std::move(port);
}

ChallengeResponder::~ChallengeResponder() {
    // A listener still open here belongs to an issuance that never cleaned up; closing it
    // stops its accept loop, which holds its own reference to the listener.
    std::lock_guard lock(impl_->mutex);
    for (auto& [token, l] : impl_->listeners) {
        asio::post(l->strand, [l] {
            beast::error_code ignored;
            l->acceptor.close(ignored);
        });
    }
}

asio::awaitable<Result<void>> ChallengeResponder::Present(std::string domain, std::string token,
                                                          std::string keyAuth) {
    auto executor = co_await asio::this_coro::executor;
    const std::string prefix = "could not start HTTP server for challenge: listen tcp " + address_;

    unsigned short port = 0;
    {
        const std::string& text = impl_->port;
        if (text.empty() || text.size() > 5 ||
            text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) > 65535) {
            co_return Fail(prefix + ": unknown port");
        }
        port = static_cast<unsigned short>(std::stoul(text));
    }

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    if (impl_->host.empty()) {
        // All local addresses: IPv6 any with IPv4 mapped, IPv4 any where IPv6 is missing.
        endpoints.emplace_back(asio::ip::address_v6::any(), 0);
        endpoints.emplace_back(asio::ip::address_v4::any(), 0);
    } else if (auto ip = asio::ip::make_address(impl_->host, ec); !ec) {
        endpoints.emplace_back(ip, 0);
    } else {
        tcp::resolver resolver(executor);
        auto [rec, results] = co_await resolver.async_resolve(
            impl_->host, impl_->port, tcp::resolver::passive | tcp::resolver::numeric_service,
            asio::as_tuple(asio::use_awaitable));
        if (rec) co_return Fail(prefix + ": " + lowerFirst(rec.message()));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        // A name listens on its first IPv4 address when it has one, as Go's listener does.
        std::stable_partition(endpoints.begin(), endpoints.end(),
                              [](const tcp::endpoint& e) { return e.address().is_v4(); });
    }
    auto l = std::make_shared<Listener>(asio::make_strand(executor), std::move(domain),
                                        std::move(token), std::move(keyAuth));
    l->requestHead = impl_->requestHead;
    l->send = impl_->send;
    std::string failure;
    for (size_t i = 0; i < endpoints.size(); ++i) {
        tcp::endpoint ep(endpoints[i].address(), port);
        beast::error_code e;
        const char* op = "socket";
        l->acceptor.open(ep.protocol(), e);
        if (!e && ep.address().is_v6() && impl_->host.empty()) {
            l->acceptor.set_option(asio::ip::v6_only(false), e);
        }
        if (!e) l->acceptor.set_option(asio::socket_base::reuse_address(true), e);
        if (!e) {
            op = "bind";
            l->acceptor.bind(ep, e);
        }
        if (!e) {
            op = "listen";
            l->acceptor.listen(asio::socket_base::max_listen_connections, e);
        }
        if (!e) {
            failure.clear();
            break;
        }
        beast::error_code ignored;
        l->acceptor.close(ignored);
        // Only a missing IPv6 stack lets the all-interfaces case fall back to IPv4.
        failure = std::string(op) + ": " + lowerFirst(e.message());
        if (!(impl_->host.empty() && op == std::string_view("socket"))) break;
    }
    if (!l->acceptor.is_open()) co_return Fail(prefix + ": " + failure);

    {
        std::lock_guard lock(impl_->mutex);
        impl_->listeners[l->token] = l;
    }
    asio::co_spawn(l->strand, acceptLoop(l, address_), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::Plain("{}", ex.what());
        }
    });
    co_return Result<void>{};
}

asio::awaitable<void> ChallengeResponder::CleanUp(std::string token) {
    std::shared_ptr<Listener> l;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->listeners.find(token);
        if (it == impl_->listeners.end()) co_return;
        l = it->second;
        impl_->listeners.erase(it);
    }
    co_await asio::co_spawn(l->strand, closeListener(l), asio::use_awaitable);
}

}  // namespace vesk::acme
