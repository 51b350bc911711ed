/*
 * Answers an operator's HTTP requests on one private thread. Start binds the port on the caller's
 * thread, so a bad address comes back as an error, then queues the accept coroutine on io_ and
 * launches the thread that runs it. The handler reads the ready flag and the exposition directly,
 * but a liveness check goes out to the server's loops and back. The destructor stops io_ and
 * joins, so the handler's raw pointer to the listener stays valid while it runs.
 */
#include "internal/metrics/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "internal/body/body.hpp"
#include "internal/log/log.hpp"
#include "internal/net/connection_watch.hpp"
#include "internal/net/server.hpp"

namespace vesk::metrics {

namespace asio = boost::asio;

namespace {

// A loop that has not run a posted no-op within this is not answering.
constexpr auto kLiveWait = std::chrono::seconds(1);

// A scraper sends one small request at a time and reads the reply at once.
limits::Limits listenerLimits() {
    limits::Limits l;
    l.requestHead = std::chrono::seconds(10);
    l.keepAliveIdle = std::chrono::seconds(30);
    l.send = std::chrono::seconds(10);
    return l;
}

// Posts a no-op to every loop; true once each has run it, false if one has not within kLiveWait.
asio::awaitable<bool> loopsAnswer(net::EventLoops& loops) {
    struct Wait {
        explicit Wait(asio::any_io_executor executor) : timer(executor) {}
        asio::steady_timer timer;
        std::size_t answered = 0;  // touched on the listener's thread only
    };
    auto executor = co_await asio::this_coro::executor;
    // Shared, because a loop that runs its no-op after the deadline still holds this state when
    // the coroutine has already returned.
    auto wait = std::make_shared<Wait>(executor);
    const std::size_t count = loops.Size();
    wait->timer.expires_after(kLiveWait);
    for (std::size_t i = 0; i < count; ++i) {
        asio::post(loops.At(i), [wait, executor, count] {
            // Hops back to the listener's thread, so the count needs no atomic. The coroutine does
            // not suspend before its wait below, so no answer can cancel the timer too early and
            // be lost.
            asio::post(executor, [wait, count] {
                if (++wait->answered == count) {
                    wait->timer.cancel();
                }
            });
        });
    }
    // Expiry and cancellation both arrive as an error code instead of an exception, and the count
    // alone decides: with 4 loops and one stuck, it stands at 3 after a second and the result is
    // false.
    co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return wait->answered == count;
}

void text(net::Response& response, unsigned status, std::string body) {
    response.status = status;
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = body::Body::Of(std::move(body));
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Start(std::string_view address,
                                                  std::shared_ptr<const Exposition> exposition,
                                                  net::EventLoops& loops) {
    std::unique_ptr<Listener> listener(new Listener);
    auto acceptor = net::Listen(listener->io_, address);
    if (!acceptor) {
        return std::unexpected(acceptor.error());
    }
    // Read before the acceptor is moved into the coroutine below.
    listener->port_ = acceptor->local_endpoint().port();
    net::SetConnectionLimits(listener->io_, listenerLimits());
    Listener* self = listener.get();
    net::Handler handler = [self, exposition, &loops](
                               const net::Request& request,
                               net::Response& response) -> asio::awaitable<void> {
        if (request.method != "GET") {
            text(response, 404, "404 page not found\n");
        } else if (request.path == "/metrics") {
            text(response, 200, exposition->Scrape());
            // Has to follow text(), which sets the plain type itself.
            response.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        } else if (request.path == "/ready") {
            const bool ready = self->ready_.load(std::memory_order_relaxed);
            text(response, ready ? 200 : 503, ready ? "ready\n" : "not ready\n");
        } else if (request.path == "/live") {
            const bool live = co_await loopsAnswer(loops);
            text(response, live ? 200 : 503, live ? "live\n" : "event loops not answering\n");
        } else {
            text(response, 404, "404 page not found\n");
        }
        co_return;
    };
    net::Http1Options options;
    options.maxHeaderBytes = 8 * 1024;
    options.counted = false;
    asio::co_spawn(
        listener->io_,
        [acceptor = std::move(*acceptor), handler = std::move(handler),
         options]() mutable -> asio::awaitable<void> {
            Error failure = co_await net::ServeHttp(acceptor, std::move(handler), options);
            log::Error("metrics listener stopped: {}", failure.message);
        },
        [](std::exception_ptr e) { net::detail::LogUnexpectedFault(e, "metrics listener"); });
    // Started last: run() returns as soon as it has no work, so the coroutine must already be
    // queued.
    listener->thread_ = std::thread([self] { self->io_.run(); });
    return listener;
}

Listener::~Listener() {
    // The pending accept would keep run() going, so the stop must precede the join. After a failed
    // Start there is no thread to join.
    io_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace vesk::metrics
