// The HTTP-01 challenge responder: a plain-HTTP server of net's that exists only while a
// challenge is pending (in a cluster: all the time). One listener serves every pending challenge
// from the table, or from the cluster's shared store for a token the table does not hold, on a
// strand of its own; closing it waits until its accept loop has ended.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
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

constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";

// The challenge among `candidates` whose name `host` begins with (the longest such name).
std::optional<PendingChallenges::Match> bestMatch(
    const std::vector<PendingChallenges::Match>& candidates, std::string_view host) {
    std::optional<PendingChallenges::Match> best;
    for (const auto& c : candidates) {
        if (host.starts_with(c.domain) && (!best || c.domain.size() > best->domain.size())) {
            best = c;
        }
    }
    return best;
}

class InProcessChallenges final : public PendingChallenges {
public:
    // PendingChallenges
    void Add(std::string domain, std::string token, std::string keyAuth) override {
        std::lock_guard lock(mutex_);
        byToken_[std::move(token)][std::move(domain)] = std::move(keyAuth);
    }
    void Remove(const std::string& domain, const std::string& token) override {
        std::lock_guard lock(mutex_);
        auto it = byToken_.find(token);
        if (it == byToken_.end()) return;
        it->second.erase(domain);
        if (it->second.empty()) byToken_.erase(it);
    }
    bool HasToken(std::string_view token) const override {
        std::lock_guard lock(mutex_);
        return byToken_.find(token) != byToken_.end();
    }
    std::optional<Match> Find(std::string_view token, std::string_view host) const override {
        std::lock_guard lock(mutex_);
        auto it = byToken_.find(token);
        if (it == byToken_.end()) return std::nullopt;
        std::vector<Match> candidates;
        for (const auto& [domain, keyAuth] : it->second) candidates.push_back({domain, keyAuth});
        return bestMatch(candidates, host);
    }

private:
    mutable std::mutex mutex_;
    // token -> name -> key authorisation; a token is the authority's and unique in practice,
    // the name keeps two challenges apart should one ever repeat.
    std::map<std::string, std::map<std::string, std::string>, std::less<>> byToken_;
};

// One open listener. The acceptor and the flags are touched only on the strand.
struct Listener {
    Listener(Strand s, tcp::acceptor a, PendingChallengesPtr c, SharedChallengesPtr sh)
        : strand(std::move(s)),
          acceptor(std::move(a)),
          finished(strand, std::chrono::steady_clock::time_point::max()),
          challenges(std::move(c)),
          shared(std::move(sh)) {}

    Strand strand;
    tcp::acceptor acceptor;
    asio::steady_timer finished;  // cancelled when the accept loop has ended
    bool closing = false;
    bool done = false;
    const PendingChallengesPtr challenges;
    const SharedChallengesPtr shared;  // null outside a cluster
};

net::SharedBody text(std::string body) { return net::Body::Of(std::move(body)); }

asio::awaitable<void> answer(const PendingChallenges& challenges, SharedChallenges* shared,
                             const net::Request& req, net::Response& res) {
    const std::string_view path = req.path;
    const std::string_view token =
        path.starts_with(kChallengePath) ? path.substr(kChallengePath.size()) : std::string_view();
    bool known = !token.empty() && challenges.HasToken(token);
    std::optional<PendingChallenges::Match> match;
    if (known) {
        if (req.method == "GET") match = challenges.Find(token, req.host);
    } else if (!token.empty() && shared != nullptr) {
        // Another instance's challenge: the validation came here through the balancer.
        const auto found = co_await shared->Find(std::string(token));
        known = !found.empty();
        if (req.method == "GET") match = bestMatch(found, req.host);
    }
    if (!known) {
        res.status = 404;
        res.SetHeader("Content-Type", "text/plain; charset=utf-8");
        res.SetHeader("X-Content-Type-Options", "nosniff");
        res.body = text("404 page not found\n");
        co_return;
    }
    res.status = 200;
    // The Host may carry the port the authority dialled; only its beginning has to match.
    if (match) {
        res.SetHeader("Content-Type", "text/plain");
        res.body = text(std::move(match->keyAuth));
        log::Plain("[INFO] [{}] Served key authentication", match->domain);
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
    net::Handler handler = [challenges = l->challenges, shared = l->shared](
                               const net::Request& req,
                               net::Response& res) -> asio::awaitable<void> {
        co_await answer(*challenges, shared.get(), req, res);
    };
    net::Http1Options options;
    options.keepAlive = false;
    Error failure = co_await net::ServeHttp(l->acceptor, std::move(handler), options);
    if (!l->closing) log::Plain("{}", failure.message);
    l->done = true;
    l->finished.cancel();
}

// Serves `acceptor` on a strand over `executor` until the listener is closed.
std::shared_ptr<Listener> startListener(tcp::acceptor acceptor, asio::any_io_executor executor,
                                        PendingChallengesPtr challenges,
                                        SharedChallengesPtr shared) {
    auto l = std::make_shared<Listener>(asio::make_strand(std::move(executor)), std::move(acceptor),
                                        std::move(challenges), std::move(shared));
    asio::co_spawn(l->strand, serve(l), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::Plain("{}", ex.what());
        }
    });
    return l;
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

// Lets one coroutine at a time open or close the listener, so that a Present never races the
// close of the last challenge for the address. Waiters hold no thread; each resumes on its own
// executor. Held only while the listener opens or closes, never while a challenge is validated.
class Turnstile {
public:
    // Not a coroutine: g++ 12 mishandles a lambda that is a temporary of a co_await expression
    // and releases its captures once more than it copied them, so a captured executor would
    // lose a reference on every entry. The handler carries the awaiting coroutine's executor.
    asio::awaitable<void> Enter() {
        return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [this](auto handler) {
                auto executor = asio::get_associated_executor(handler);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto resume = [shared, executor] {
                    asio::post(executor, [shared]() mutable { std::move (*shared)(); });
                };
                std::unique_lock lock(mutex_);
                if (!held_) {
                    held_ = true;
                    lock.unlock();
                    resume();
                } else {
                    waiting_.push_back(std::move(resume));
                }
            },
            asio::use_awaitable);
    }
    void Leave() {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                held_ = false;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        next();  // the turn passes straight to the next waiter
    }

private:
    std::mutex mutex_;
    bool held_ = false;                          // guarded by mutex_
    std::deque<std::function<void()>> waiting_;  // guarded by mutex_
};

// Leaves the turnstile on every way out of the coroutine frame that entered it.
struct Turn {
    Turnstile& turnstile;
    ~Turn() { turnstile.Leave(); }
};

}  // namespace

PendingChallengesPtr MakeInProcessChallenges() { return std::make_shared<InProcessChallenges>(); }

struct ChallengeResponder::Impl {
    std::string host;
    std::string port;
    PendingChallengesPtr challenges;
    SharedChallengesPtr shared;
    Turnstile turnstile;
    std::mutex mutex;
    std::shared_ptr<Listener> listener;          // guarded by mutex
    std::map<std::string, std::string> domains;  // token -> name of our own; guarded by mutex
    unsigned short boundPort = 0;                // guarded by mutex
    bool always = false;                         // open for the responder's life; guarded by mutex
};

ChallengeResponder::ChallengeResponder(std::string host, std::string port,
                                       PendingChallengesPtr challenges, SharedChallengesPtr shared)
    : address_(detail::ResponderAddress(host, port)), impl_(std::make_shared<Impl>()) {
    impl_->host = std::move(host);
    impl_->port = port.empty() ? std::string("80") : std::move(port);
    impl_->challenges = challenges ? std::move(challenges) : MakeInProcessChallenges();
    impl_->shared = std::move(shared);
}

ChallengeResponder::~ChallengeResponder() {
    // A listener still open here belongs to issuances that never cleaned up; closing it stops
    // its accept loop, which holds its own reference to the listener.
    std::lock_guard lock(impl_->mutex);
    for (const auto& [token, domain] : impl_->domains) impl_->challenges->Remove(domain, token);
    if (auto l = impl_->listener) {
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

    co_await impl_->turnstile.Enter();
    Turn turn{impl_->turnstile};
    bool open;
    {
        std::lock_guard lock(impl_->mutex);
        open = impl_->listener != nullptr;
    }
    if (!open) {
        // A host name's lookup blocks: the listener is then opened on a work thread, never on
        // the awaiting I/O thread, which the coroutine returns to at once.
        const bool lookup = isName(impl_->host);
        if (lookup) co_await asio::post(detail::WorkPool(), asio::use_awaitable);
        Result<tcp::acceptor> opened = net::Listen(*io, address_);
        if (lookup) co_await asio::post(executor, asio::use_awaitable);
        if (!opened) co_return Fail(prefix + opened.error().message);

        boost::system::error_code ec;
        const unsigned short port = opened->local_endpoint(ec).port();
        auto l = startListener(std::move(*opened), executor, impl_->challenges, impl_->shared);
        std::lock_guard lock(impl_->mutex);
        impl_->listener = std::move(l);
        impl_->boundPort = port;
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->domains[token] = domain;
    }
    impl_->challenges->Add(domain, token, keyAuth);
    if (impl_->shared) {
        // Committed before the authority is told to validate: any instance may be asked.
        auto published = co_await impl_->shared->Publish(domain, token, std::move(keyAuth));
        if (!published) {
            {
                std::lock_guard lock(impl_->mutex);
                impl_->domains.erase(token);
            }
            impl_->challenges->Remove(domain, token);
            co_return Fail("could not share the challenge: " + published.error().message);
        }
    }
    co_return Result<void>{};
}

Result<void> ChallengeResponder::ListenAlways(asio::io_context& io) {
    Result<tcp::acceptor> opened = net::Listen(io, address_);
    if (!opened) {
        return Fail("could not start HTTP server for challenge: " + opened.error().message);
    }
    boost::system::error_code ec;
    const unsigned short port = opened->local_endpoint(ec).port();
    auto l = startListener(std::move(*opened), io.get_executor(), impl_->challenges, impl_->shared);
    std::lock_guard lock(impl_->mutex);
    impl_->listener = std::move(l);
    impl_->boundPort = port;
    impl_->always = true;
    return {};
}

asio::awaitable<void> ChallengeResponder::CleanUp(std::string token) {
    co_await impl_->turnstile.Enter();
    Turn turn{impl_->turnstile};
    std::shared_ptr<Listener> last;
    std::string domain;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->domains.find(token);
        if (it == impl_->domains.end()) co_return;
        domain = it->second;
        impl_->challenges->Remove(it->second, token);
        impl_->domains.erase(it);
        if (impl_->domains.empty() && !impl_->always) {
            last = std::move(impl_->listener);
            impl_->boundPort = 0;
        }
    }
    if (impl_->shared) co_await impl_->shared->Withdraw(std::move(domain), std::move(token));
    if (last) co_await asio::co_spawn(last->strand, closeListener(last), asio::use_awaitable);
}

}  // namespace vesk::acme
