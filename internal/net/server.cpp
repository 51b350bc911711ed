#include "internal/net/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/log/log.hpp"
#include "internal/net/address.hpp"
#include "internal/net/detail/accept.hpp"
#include "internal/net/executor.hpp"
#include "internal/net/http1.hpp"
#include "internal/net/proxy_protocol.hpp"
#include "internal/net/reclaim.hpp"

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
        if (ec.category() == boost::system::system_category()) {
            reason = ErrnoText(ec.value());
        } else {
            reason = ec.message();
            if (!reason.empty()) {
                reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
            }
        }
        reason = "accept4: " + reason;
    }
    return "accept tcp " + address + ": " + reason;
}

void tuneAccepted(TcpSocket& socket) {
    boost::system::error_code ignored;
    // Lets the connection write replies directly when the socket takes them (ServeHttp1).
    socket.non_blocking(true, ignored);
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

void logEscaped(std::exception_ptr e) {
    detail::LogUnexpectedFault(e, "http: connection ended by an unexpected fault");
}

// What the plain connections of one server share.
struct PlainServer {
    Handler handler;
    Http1Options options;
};

// One plain HTTP/1.x connection. Each exchange (ServeHttp1, up to the point where the last reply
// is out and nothing more has arrived) runs in a coroutine of its own; between exchanges the
// connection is this object and its wait for readability, without a coroutine frame. Owned by
// whatever runs for it: the exchange's completion handler, then the wait's.
class PlainConnection {
public:
    static void Start(std::shared_ptr<const PlainServer> server, TcpSocket socket,
                      std::string remote) {
        Owner connection(
            new PlainConnection(std::move(server), std::move(socket), std::move(remote)));
        if (ProxyHeaderExpected(connection->socket_, connection->watch_)) {
            auto executor = connection->socket_.get_executor();
            asio::co_spawn(executor, takeProxyHeader(std::move(connection)), logEscaped);
            return;
        }
        exchange(std::move(connection));
    }

private:
    using Owner = std::unique_ptr<PlainConnection>;

    // The room for the idle wait's operation, so that waiting allocates nothing (Asio's
    // recycled blocks would hand it one sized for the largest operation of the request just
    // served). An operation that does not fit, or a second one, comes from the heap.
    static constexpr std::size_t kWaitRoom = 112;

    template <class T>
    class WaitRoomAllocator {
    public:
        using value_type = T;
        explicit WaitRoomAllocator(PlainConnection* c) noexcept : c_(c) {}
        template <class U>
        WaitRoomAllocator(const WaitRoomAllocator<U>& other) noexcept : c_(other.c_) {}
        T* allocate(std::size_t n) {
            if (sizeof(T) * n <= kWaitRoom && alignof(T) <= alignof(std::max_align_t) &&
                !c_->waitRoomTaken_) {
                c_->waitRoomTaken_ = true;
                return reinterpret_cast<T*>(c_->waitRoom_);
            }
            return std::allocator<T>().allocate(n);
        }
        void deallocate(T* p, std::size_t n) noexcept {
            if (reinterpret_cast<unsigned char*>(p) == c_->waitRoom_) {
                c_->waitRoomTaken_ = false;
                return;
            }
            std::allocator<T>().deallocate(p, n);
        }
        template <class U>
        bool operator==(const WaitRoomAllocator<U>& other) const noexcept {
            return c_ == other.c_;
        }

    private:
        template <class U>
        friend class WaitRoomAllocator;
        PlainConnection* c_;
    };

    // Readability after an idle wait: the next exchange.
    struct Wake {
        Owner connection;
        using allocator_type = WaitRoomAllocator<void>;
        allocator_type get_allocator() const noexcept { return allocator_type(connection.get()); }
        void operator()(const boost::system::error_code& ec) {
            PlainConnection& c = *connection;
            if (ec) {
                // Closed by the keep-alive limit, given up for a descriptor, or failed.
                if (!c.watch_.Closed()) {
                    boost::system::error_code ignored;
                    c.socket_.close(ignored);
                }
                return;
            }
            c.watch_.Set(ConnectionWatch::Phase::Head);
            exchange(std::move(connection));
        }
    };

    // How an exchange ended.
    struct Ended {
        Owner connection;
        void operator()(std::exception_ptr e, Http1End end) {
            if (e) {
                logEscaped(e);
                return;
            }
            finish(std::move(connection), end);
        }
    };

    PlainConnection(std::shared_ptr<const PlainServer> server, TcpSocket socket, std::string remote)
        : server_(std::move(server)),
          socket_(std::move(socket)),
          remote_(std::move(remote)),
          watch_(socket_) {
        watch_.SetAwaitingRequest(true);
    }

    // The balancer's header comes first, within the first request's head limit.
    static asio::awaitable<void> takeProxyHeader(Owner connection) {
        PlainConnection& c = *connection;
        c.watch_.Set(ConnectionWatch::Phase::Head);
        const bool taken = co_await TakeProxyHeader(c.socket_, c.remote_);
        if (!taken) {
            if (!c.watch_.Closed()) {
                boost::system::error_code ignored;
                c.socket_.close(ignored);
            }
            co_return;
        }
        exchange(std::move(connection));
    }

    static void exchange(Owner connection) {
        PlainConnection& c = *connection;
        // ServeHttp1 sets the watch to its head phase as it starts, if the wake-up did not: the
        // first request's head counts from the accept.
        asio::co_spawn(
            c.socket_.get_executor(),
            ServeHttp1(c.socket_, c.server_->handler, c.remote_, c.server_->options, {}, &c.watch_),
            Ended{std::move(connection)});
    }

    static void finish(Owner connection, Http1End end) {
        PlainConnection& c = *connection;
        boost::system::error_code ec;
        if (c.watch_.Closed()) {
            return;
        }
        switch (end) {
            case Http1End::Idle:
                c.watch_.SetAwaitingRequest(true);
                c.watch_.Set(ConnectionWatch::Phase::KeepAlive);
                c.socket_.async_wait(TcpSocket::wait_read, Wake{std::move(connection)});
                return;
            case Http1End::Rejected:
                asio::co_spawn(c.socket_.get_executor(), closeAfterReject(std::move(connection)),
                               logEscaped);
                return;
            case Http1End::Cut:
                CloseWithReset(c.socket_);
                return;
            case Http1End::Close:
                c.socket_.shutdown(tcp::socket::shutdown_send, ec);
                break;
            case Http1End::PeerGone:
                break;
        }
        c.socket_.close(ec);
    }

    static asio::awaitable<void> closeAfterReject(Owner connection) {
        co_await CloseAfterReject(connection->socket_);
    }

    std::shared_ptr<const PlainServer> server_;
    TcpSocket socket_;
    std::string remote_;
    ConnectionWatch watch_;
    bool waitRoomTaken_ = false;
    alignas(std::max_align_t) unsigned char waitRoom_[kWaitRoom];
};

// The most connections taken from the listener's queue before the loops get them.
constexpr std::size_t kAcceptBatch = 32;

// Takes a connection from the listener's queue without waiting, as Asio's accept does (again
// after an interruption; a connection that died in the queue is passed over): false when the
// queue is empty, otherwise the connection in `socket` or the failure in `ec`.
bool acceptQueued(tcp::acceptor& acceptor, const tcp& protocol, TcpSocket& socket,
                  boost::system::error_code& ec) {
    for (;;) {
        const int fd = ::accept(acceptor.native_handle(), nullptr, nullptr);
        if (fd >= 0) {
            socket.assign(protocol, fd, ec);
            if (ec) ::close(fd);
            return true;
        }
        switch (errno) {
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                continue;
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return false;
            default:
                ec.assign(errno, boost::system::system_category());
                return true;
        }
    }
}

bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() &&
           (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Whether a client waits in the listener's queue; asks the kernel without waiting.
bool clientQueued(tcp::acceptor& acceptor) {
    pollfd queue{.fd = acceptor.native_handle(), .events = POLLIN, .revents = 0};
    return ::poll(&queue, 1, 0) > 0 && (queue.revents & POLLIN) != 0;
}

// Runs `reclaim` on every loop, each on its own thread; returns the descriptors freed.
template <typename Reclaim>
asio::awaitable<std::size_t> onEveryLoop(EventLoops* loops, const IoExecutor& home,
                                         Reclaim reclaim) {
    std::size_t count = loops != nullptr ? loops->Size() : 1;
    std::size_t freed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        IoExecutor loop = loops != nullptr ? loops->At(i) : home;
        freed += co_await asio::co_spawn(
            loop, [loop, &reclaim]() -> asio::awaitable<std::size_t> { co_return reclaim(loop); },
            asio::use_awaitable);
    }
    co_return freed;
}

// Gives descriptors back on every loop: what other components hold spare (idle upstream
// connections) first; client connections that wait for their peers only when that freed none.
asio::awaitable<void> reclaimDescriptors(EventLoops* loops, const IoExecutor& home) {
    const std::size_t spare = co_await onEveryLoop(loops, home, ReclaimSpareDescriptors);
    if (spare > 0) co_return;
    co_await onEveryLoop(loops, home, [](const IoExecutor& loop) {
        return ReclaimIdleConnections(loop, kReclaimPerLoop);
    });
}

}  // namespace

ConnectionStarter SpawnEach(ConnectionServer serve) {
    return [serve = std::move(serve)](TcpSocket socket, std::string remote) {
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(std::move(socket), std::move(remote)), logEscaped);
    };
}

asio::awaitable<Error> AcceptLoop(tcp::acceptor& acceptor, ConnectionStarter start,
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
    // Shared with the starts posted to the loops, which may run after this loop has ended.
    auto starter = std::make_shared<const ConnectionStarter>(std::move(start));
    // Connections taken in one wake-up wait here, per loop, and each loop gets its share with
    // one post: a post can wake a sleeping loop, and the wake-up costs more than the accept.
    struct Batch {
        IoExecutor loop;
        std::vector<std::pair<TcpSocket, std::string>> connections;
    };
    std::vector<Batch> batches;
    std::size_t batched = 0;
    auto handOver = [&] {
        for (Batch& batch : batches) {
            if (batch.connections.empty()) continue;
            // A connection starts on its own loop, so that what it allocates as it begins (its
            // coroutine's frame, its state) comes from that loop's heap. Made here, those
            // blocks would lie between the records Asio's reactor keeps for each descriptor it
            // has seen, which stay for reuse: after a burst of clients, every page of this
            // thread's heap would stay resident for one of them.
            asio::post(batch.loop, [starter, connections = std::move(batch.connections)] mutable {
                for (auto& [socket, remote] : connections) {
                    (*starter)(std::move(socket), std::move(remote));
                }
            });
            batch.connections.clear();
        }
        batched = 0;
    };
    boost::system::error_code ignored;
    // The queue is emptied without waiting; the wait comes once it is empty.
    acceptor.non_blocking(true, ignored);
    for (;;) {
        const IoExecutor home = loops != nullptr ? loops->Next() : *io;
        TcpSocket socket(home);
        boost::system::error_code ec;
        if (!acceptQueued(acceptor, local.protocol(), socket, ec)) {
            handOver();
            std::tie(ec, socket) =
                co_await acceptor.async_accept(home, asio::as_tuple(asio::use_awaitable));
        }
        if (ec) {
            handOver();
            if (!detail::IsTemporaryAcceptError(ec)) {
                co_return Error(acceptErrorText(address, ec));
            }
            if (outOfDescriptors(ec) && !clientQueued(acceptor)) {
                // With the table full, accept fails before it looks at the queue: with nobody
                // waiting this is no failure to report, and shedding would only drop the
                // connection just accepted. The next client is waited for instead.
                co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
                continue;
            }
            auto delay = backoff.Next();
            log::Plain("http: Accept error: {}; retrying in {}", acceptErrorText(address, ec),
                       log::FormatDuration(delay));
            // Stalled and idle clients give way to new ones; the retry still waits, so that a
            // table refilled at once is not drained again in a tight loop.
            if (outOfDescriptors(ec)) {
                co_await reclaimDescriptors(loops, *io);
            }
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
        if (loops == nullptr) {
            (*starter)(std::move(socket), FormatEndpoint(peer));
            continue;
        }
        auto batch = std::find_if(batches.begin(), batches.end(),
                                  [&](const Batch& b) { return b.loop == home; });
        if (batch == batches.end()) {
            batch = batches.insert(batches.end(), Batch{home, {}});
        }
        batch->connections.emplace_back(std::move(socket), FormatEndpoint(peer));
        // A long queue is handed over in parts, so its first connections need not wait for it.
        if (++batched == kAcceptBatch) {
            handOver();
        }
    }
}

asio::awaitable<Error> ServeHttp(tcp::acceptor& acceptor, Handler handler, Http1Options options,
                                 EventLoops* loops) {
    auto server = std::make_shared<const PlainServer>(std::move(handler), options);
    // A named local, not a temporary in the co_await: g++ 12 destroys such temporaries twice
    // when a suspended frame is destroyed.
    ConnectionStarter start = [server](TcpSocket socket, std::string remote) {
        PlainConnection::Start(server, std::move(socket), std::move(remote));
    };
    Error failure = co_await AcceptLoop(acceptor, std::move(start), loops);
    co_return failure;
}

namespace {

// A drain's progress over the loops, touched only on the executor of the coroutine that waits.
struct DrainProgress {
    DrainProgress(IoExecutor home, std::size_t loops) : done(home), left(loops) {}
    asio::steady_timer done;
    std::size_t left;
};

asio::awaitable<std::size_t> drainLoop(IoExecutor loop, std::shared_ptr<DrainProgress> progress) {
    co_return DrainConnections(loop, [progress] {
        asio::post(progress->done.get_executor(), [progress] {
            if (--progress->left == 0) {
                progress->done.cancel();
            }
        });
    });
}

asio::awaitable<std::size_t> closeLoop(IoExecutor loop) { co_return CloseConnections(loop); }

}  // namespace

asio::awaitable<std::size_t> DrainAll(EventLoops& loops, std::chrono::milliseconds limit,
                                      std::function<void(std::size_t open)> began) {
    const auto home = co_await asio::this_coro::executor;
    const IoExecutor* homeLoop = home.target<IoExecutor>();
    if (homeLoop == nullptr) {
        throw std::logic_error("DrainAll must run on an io_context");
    }
    auto progress = std::make_shared<DrainProgress>(*homeLoop, loops.Size());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t open = 0;
    for (std::size_t i = 0; i < loops.Size(); ++i) {
        // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice when
        // a suspended frame is destroyed.
        auto draining =
            asio::co_spawn(loops.At(i), drainLoop(loops.At(i), progress), asio::use_awaitable);
        open += co_await std::move(draining);
    }
    began(open);
    // The loops report through posts to this executor, so `left` changes only while this
    // coroutine is suspended.
    if (progress->left > 0) {
        progress->done.expires_at(deadline);
        co_await progress->done.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (progress->left == 0) {
        co_return 0;
    }
    std::size_t cut = 0;
    for (std::size_t i = 0; i < loops.Size(); ++i) {
        auto closing = asio::co_spawn(loops.At(i), closeLoop(loops.At(i)), asio::use_awaitable);
        cut += co_await std::move(closing);
    }
    co_return cut;
}

}  // namespace vesk::net
