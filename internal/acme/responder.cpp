// The HTTP-01 challenge responder: a plain-HTTP server of net's that exists only while a
// challenge is pending. Each presented token has its own listener, served on a strand of its
// own; closing it waits until its accept loop has ended.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "internal/acme/acme.hpp"
#include "internal/acme/internal.hpp"
#include "internal/log/log.hpp"
#include "internal/net/server.hpp"

namespace vesk::acme {

using tcp = asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// One open listener with the challenge it presents. The acceptor and the flags are touched
// only on the strand; the challenge texts are immutable.
struct Listener {
    Listener(Strand s, tcp::acceptor a, std::string d, std::string t, std::string k)
        : strand(std::move(s)),
          acceptor(std::move(a)),
          finished(strand, std::chrono::steady_clock::time_point::max()),
          domain(std::move(d)),
          token(std::move(t)),
          keyAuth(std::move(k)) {}

    Strand strand;
    tcp::acceptor acceptor;
    asio::steady_timer finished;  // cancelled when the accept loop has ended
    bool closing = false;
    bool done = false;
    const std::string domain;
    const std::string token;
    const std::string keyAuth;
};

net::SharedBody text(std::string body) { return net::Body::Of(std::move(body)); }

void answer(const Listener& l, const net::Request& req, net::Response& res) {
    if (req.path != "/.well-known/acme-challenge/" + l.token) {
        res.status = 404;
        res.SetHeader("Content-Type", "text/plain; charset=utf-8");
        res.SetHeader("X-Content-Type-Options", "nosniff");
        res.body = text("404 page not found\n");
        return;
    }
    res.status = 200;
    // The Host may carry the port the authority dialled; only its beginning has to match.
    if (req.method == "GET" && req.host.compare(0, l.domain.size(), l.domain) == 0) {
        res.SetHeader("Content-Type", "text/plain");
        res.body = text(l.keyAuth);
        log::Plain("[INFO] [{}] Served key authentication", l.domain);
    } else {
        log::Plain(
            "[WARN] Received request for domain {} with method {} but the domain did not match "
            "any challenge. Please ensure you are passing the {} header properly.",
            req.host, req.method, "Host");
        res.SetHeader("Content-Type", "text/plain; charset=utf-8");
        res.body = text("TEST");
    }
}

asio::awaitable<void> serve(std::shared_ptr<Listener> l) {
    net::Handler handler = [l](const net::Request& req,
                               net::Response& res) -> asio::awaitable<void> {
        answer(*l, req, res);
        co_return;
    };
    net::Http1Options options;
    options.keepAlive = false;
    Error failure = co_await net::ServeHttp(l->acceptor, std::move(handler), options);
    if (!l->closing) log::Plain("{}", failure.message);
    l->done = true;
    l->finished.cancel();
}

// Runs on the listener's strand: stops accepting and waits until the accept loop has ended.
asio::awaitable<void> closeListener(std::shared_ptr<Listener> l) {
    l->closing = true;
    boost::system::error_code ignored;
    l->acceptor.close(ignored);
    while (!l->done) co_await l->finished.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The event loop under `executor`, which net's listener needs: the issuance awaits on a strand
// over it.
asio::io_context* ioContextOf(const asio::any_io_executor& executor) {
    if (const auto* io = executor.target<net::IoExecutor>()) return &io->context();
    if (const auto* strand = executor.target<net::Strand>()) {
        return &strand->get_inner_executor().context();
    }
    if (const auto* strand = executor.target<Strand>()) {
        return ioContextOf(strand->get_inner_executor());
    }
    return nullptr;
}

bool numericPort(const std::string& text) {
    return !text.empty() && text.size() <= 5 &&
           text.find_first_not_of("0123456789") == std::string::npos && std::stoul(text) <= 65535;
}

// Whether opening `host` needs a name lookup, which blocks.
bool isName(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !host.empty() && ec;
}

}  // namespace

struct ChallengeResponder::Impl {
    std::string host;
    std::string port;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Listener>> listeners;  // by token; guarded by mutex
    unsigned short boundPort = 0;                                // guarded by mutex
};

ChallengeResponder::ChallengeResponder(std::string host, std::string port)
    : address_(detail::ResponderAddress(host, port)), impl_(std::make_shared<Impl>()) {
    impl_->host = std::move(host);
    impl_->port = port.empty() ? std::string("80") : std::move(port);
}

ChallengeResponder::~ChallengeResponder() {
    // A listener still open here belongs to an issuance that never cleaned up; closing it
    // stops its accept loop, which holds its own reference to the listener.
    std::lock_guard lock(impl_->mutex);
    for (auto& [token, l] : impl_->listeners) {
        asio::post(l->strand, [l] {
            l->closing = true;
            boost::system::error_code ignored;
            l->acceptor.close(ignored);
        });
    }
}

unsigned short ChallengeResponder::Port() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->boundPort;
}

asio::awaitable<Result<void>> ChallengeResponder::Present(std::string domain, std::string token,
                                                          std::string keyAuth) {
    auto executor = co_await asio::this_coro::executor;
    const std::string prefix = "could not start HTTP server for challenge: ";
    if (!numericPort(impl_->port)) {
        co_return Fail(prefix + "listen tcp " + address_ + ": unknown port");
    }
    asio::io_context* io = ioContextOf(executor);
    if (io == nullptr) co_return Fail(prefix + "the responder needs an io_context");

    // A host name's lookup blocks: the listener is then opened on a work thread, never on the
    // awaiting I/O thread, which the coroutine returns to at once.
    const bool lookup = isName(impl_->host);
    if (lookup) co_await asio::post(detail::WorkPool(), asio::use_awaitable);
    Result<tcp::acceptor> opened = net::Listen(*io, address_);
    if (lookup) co_await asio::post(executor, asio::use_awaitable);
    if (!opened) co_return Fail(prefix + opened.error().message);

    boost::system::error_code ec;
    const unsigned short port = opened->local_endpoint(ec).port();
    auto l = std::make_shared<Listener>(asio::make_strand(executor), std::move(*opened),
                                        std::move(domain), std::move(token), std::move(keyAuth));
    {
        std::lock_guard lock(impl_->mutex);
        impl_->listeners[l->token] = l;
        impl_->boundPort = port;
    }
    asio::co_spawn(l->strand, serve(l), [](std::exception_ptr e) {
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
        if (impl_->listeners.empty()) impl_->boundPort = 0;
    }
    co_await asio::co_spawn(l->strand, closeListener(l), asio::use_awaitable);
}

}  // namespace vesk::acme
