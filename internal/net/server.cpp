#include "internal/net/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/log/log.hpp"
#include "internal/net/address.hpp"
#include "internal/net/detail/accept.hpp"
#include "internal/net/executor.hpp"
#include "internal/net/http1.hpp"

namespace vesk::net {

namespace detail {

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) {
        return false;
    }
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case ECONNRESET:
        case EINTR:
        case EAGAIN:
        case ETIMEDOUT:
        case EPERM:  // a firewall rule refused the connection
        // accept(2): Linux passes these network errors of the new connection on to accept;
        // they concern that connection only.
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ENETDOWN:
            return true;
        default:
            return false;
    }
}

}  // namespace detail

namespace {

using asio::ip::tcp;

// The accept failure as Go's listener words it: "accept tcp [::]:8888: accept4: too many open
// files".
std::string acceptErrorText(const std::string& address, const boost::system::error_code& ec) {
    std::string reason;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        reason = "use of closed network connection";
    } else {
        reason = ec.category() == boost::system::system_category() ? std::strerror(ec.value())
                                                                   : ec.message();
        if (!reason.empty()) {
            reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        }
        reason = "accept4: " + reason;
    }
    return "accept tcp " + address + ": " + reason;
}

// Like Go's listener: no Nagle delay, and TCP keep-alive probes every 15 s so connections of
// vanished peers end instead of lingering for ever.
void tuneAccepted(TcpSocket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Lets the connection write replies directly when the socket takes them (ServeHttp1).
    socket.non_blocking(true, ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    int seconds = 15;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof(seconds));
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof(seconds));
}

}  // namespace

asio::awaitable<void> CloseAfterReject(TcpSocket& socket) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto drain = [&socket]() -> asio::awaitable<void> {
        std::array<char, 4096> scratch;
        std::size_t total = 0;
        while (total < 256 * 1024) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch),
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) {
                break;
            }
            total += n;
        }
    };
    // The read and the timer race each other: their completions are kept apart on a strand.
    auto drainForAWhile = [&socket, &drain]() -> asio::awaitable<void> {
        asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(500));
        co_await (drain() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    };
    auto draining = asio::co_spawn(asio::make_strand(socket.get_executor()), drainForAWhile(),
                                   asio::use_awaitable);
    co_await std::move(draining);
    socket.close(ignored);
}

void CloseWithReset(TcpSocket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

namespace {

asio::awaitable<void> serveConnection(TcpSocket socket, std::string remote,
                                      std::shared_ptr<const Handler> handler,
                                      std::shared_ptr<const Http1Options> options) {
    boost::system::error_code ec;
    ConnectionWatch watch(socket);
    watch.Set(ConnectionWatch::Phase::Head);  // the first request's head counts from the accept
    Http1End end = co_await ServeHttp1Connection(socket, *handler, remote, *options, &watch);
    if (watch.Closed()) {
        co_return;
    }
    if (end == Http1End::Rejected) {
        co_await CloseAfterReject(socket);
        co_return;
    }
    if (end == Http1End::Cut) {
        CloseWithReset(socket);
        co_return;
    }
    if (end == Http1End::Close) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
    }
    socket.close(ec);
}

void logEscaped(std::exception_ptr e) {
    detail::LogUnexpectedFault(e, "http: connection ended by an unexpected fault");
}

// Connections each loop gives up when the process runs out of descriptors: room for the new
// client and what serving it opens (a connection to Gitea, a DNS query).
constexpr std::size_t kReclaimPerLoop = 8;

bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() &&
           (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Closes connections that wait for their peers on every loop, each on its own loop; returns
// how many.
asio::awaitable<std::size_t> reclaimDescriptors(EventLoops* loops, const IoExecutor& home) {
    std::size_t closed = 0;
    std::size_t count = loops != nullptr ? loops->Size() : 1;
    for (std::size_t i = 0; i < count; ++i) {
        IoExecutor loop = loops != nullptr ? loops->At(i) : home;
        closed += co_await asio::co_spawn(
            loop,
            [loop]() -> asio::awaitable<std::size_t> {
                co_return ReclaimIdleConnections(loop, kReclaimPerLoop);
            },
            asio::use_awaitable);
    }
    co_return closed;
}

}  // namespace

asio::awaitable<Error> AcceptLoop(tcp::acceptor& acceptor, ConnectionServer serve,
                                  EventLoops* loops) {
    const auto* io = acceptor.get_executor().target<IoExecutor>();
    if (io == nullptr) {
        co_return Error("http: the listener does not run on an io_context");
    }
    boost::system::error_code localEc;
    auto local = acceptor.local_endpoint(localEc);
    const std::string address = localEc ? std::string("?") : FormatEndpoint(local);
    detail::AcceptBackoff backoff;
    asio::steady_timer timer(acceptor.get_executor());
    for (;;) {
        const IoExecutor home = loops != nullptr ? loops->Next() : *io;
        auto [ec, socket] =
            co_await acceptor.async_accept(home, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!detail::IsTemporaryAcceptError(ec)) {
                co_return Error(acceptErrorText(address, ec));
            }
            // Stalled and idle clients give way to new ones.
            if (outOfDescriptors(ec) && co_await reclaimDescriptors(loops, *io) > 0) {
                continue;
            }
            auto delay = backoff.Next();
            log::Plain("http: Accept error: {}; retrying in {}", acceptErrorText(address, ec),
                       log::FormatDuration(delay));
            timer.expires_after(delay);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        backoff.Reset();
        boost::system::error_code peerEc;
        auto peer = socket.remote_endpoint(peerEc);
        if (peerEc) {
            continue;  // the peer is already gone
        }
        tuneAccepted(socket);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(std::move(socket), FormatEndpoint(peer)), logEscaped);
    }
}

asio::awaitable<Error> ServeHttp(tcp::acceptor& acceptor, Handler handler, Http1Options options,
                                 EventLoops* loops) {
    auto sharedHandler = std::make_shared<const Handler>(std::move(handler));
    auto sharedOptions = std::make_shared<const Http1Options>(options);
    // A named local, not a temporary in the co_await: g++ 12 destroys such temporaries twice
    // when a suspended frame is destroyed.
    ConnectionServer serve = [sharedHandler, sharedOptions](TcpSocket socket, std::string remote) {
        return serveConnection(std::move(socket), std::move(remote), sharedHandler, sharedOptions);
    };
    Error failure = co_await AcceptLoop(acceptor, std::move(serve), loops);
    co_return failure;
}

}  // namespace vesk::net
