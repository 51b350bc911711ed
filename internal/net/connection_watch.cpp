#include "internal/net/connection_watch.hpp"

#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <optional>
#include <utility>

#include "internal/limits/limits.hpp"
#include "internal/metrics/metrics.hpp"

namespace vesk::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Phase = ConnectionWatch::Phase;

namespace {

// The kernel's tick-granular clock: a few nanoseconds instead of a full clock read, on every
// request. It runs on the steady clock's base, a tick behind at most.
Clock::time_point coarseNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Whether `socket` holds bytes not read yet.
bool holdsUnread(TcpSocket& socket) {
    int unread = 0;
    return ::ioctl(socket.native_handle(), FIONREAD, &unread) == 0 && unread > 0;
}

// The timer wakes this much after the first deadline, so the coarse clock has passed it.
constexpr auto kSlack = std::chrono::milliseconds(10);

// During a stop, how long a connection must have waited for a request, nothing of it arrived,
// before it is closed: a client may be sending its next request on a kept connection as the
// stop begins, and one closed under it would fail that request (a balancer in TCP mode cannot
// send it elsewhere). Long enough for a request already on its way, short beside the drain.
constexpr auto kDrainIdleGrace = std::chrono::seconds(1);

using PhaseLimits = std::array<limits::Duration, ConnectionWatch::kPhases>;

PhaseLimits phaseLimits(const limits::Limits& l) {
    PhaseLimits out;
    out.fill(limits::Duration::max());
    out[static_cast<std::size_t>(Phase::Head)] = l.requestHead;
    out[static_cast<std::size_t>(Phase::KeepAlive)] = l.keepAliveIdle;
    out[static_cast<std::size_t>(Phase::Handshake)] = l.tlsHandshake;
    out[static_cast<std::size_t>(Phase::Http2Idle)] = l.http2Idle;
    out[static_cast<std::size_t>(Phase::Send)] = l.send;
    return out;
}

}  // namespace

// The watches of one event loop, an io_context service.
class ConnectionWatches : public asio::io_context::service {
public:
    static inline asio::io_context::id id;

    explicit ConnectionWatches(asio::io_context& io)
        : service(io), limits_(phaseLimits(limits::Limits{})), timer_(io), drainTimer_(io) {}

    void SetLimits(const limits::Limits& limits) {
        limits_ = phaseLimits(limits);
        proxyFrom_ = limits.proxyProtocolFrom;
    }
    const cidr::Ranges& ProxyFrom() const { return proxyFrom_; }
    limits::Duration LimitOf(Phase phase) const { return limits_[index(phase)]; }

    // The loop's watches, looked up once per connection.
    static ConnectionWatches& Of(asio::io_context& io) {
        return asio::use_service<ConnectionWatches>(io);
    }

    void Append(ConnectionWatch& w) {
        List& list = lists_[index(w.phase_)];
        w.prev_ = list.tail;
        w.next_ = nullptr;
        (list.tail != nullptr ? list.tail->next_ : list.head) = &w;
        list.tail = &w;
        schedule(w.deadline_);
    }

    void Unlink(ConnectionWatch& w) {
        List& list = lists_[index(w.phase_)];
        (w.prev_ != nullptr ? w.prev_->next_ : list.head) = w.next_;
        (w.next_ != nullptr ? w.next_->prev_ : list.tail) = w.prev_;
        w.prev_ = w.next_ = nullptr;
    }

    void Open(ConnectionWatch& w) {
        w.open_ = true;
        w.openPrev_ = openTail_;
        w.openNext_ = nullptr;
        (openTail_ != nullptr ? openTail_->openNext_ : openHead_) = &w;
        openTail_ = &w;
        // The loop's thread writes the counts with plain loads and stores; the reader only
        // swaps the peak, and a peak stored over its swap is at worst too high by one sample.
        const std::size_t open = open_.load(std::memory_order_relaxed) + 1;
        open_.store(open, std::memory_order_relaxed);
        opened_.store(opened_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (open > peak_.load(std::memory_order_relaxed)) {
            peak_.store(open, std::memory_order_relaxed);
        }
    }

    void Closed(ConnectionWatch& w) {
        (w.openPrev_ != nullptr ? w.openPrev_->openNext_ : openHead_) = w.openNext_;
        (w.openNext_ != nullptr ? w.openNext_->openPrev_ : openTail_) = w.openPrev_;
        w.openPrev_ = w.openNext_ = nullptr;
        w.open_ = false;
        const std::size_t open = open_.load(std::memory_order_relaxed) - 1;
        open_.store(open, std::memory_order_relaxed);
        if (draining_ && open == 0) {
            drainTimer_.cancel();
            if (drained_) {
                std::exchange(drained_, nullptr)();
            }
        }
    }

    bool Draining() const { return draining_; }

    std::size_t Drain(std::function<void()> drained) {
        draining_ = true;
        std::size_t open = open_.load(std::memory_order_relaxed);
        if (open == 0) {
            drained();
            return 0;
        }
        drained_ = std::move(drained);
        // Telling a connection to end only queues completions: no watch of the list goes away
        // during the walk.
        for (ConnectionWatch* w = openHead_; w != nullptr; w = w->openNext_) {
            if (w->drainable_ != nullptr) {
                w->drainable_->Drain();
            }
        }
        sweepIdle();
        return open;
    }

    std::size_t CloseAll() {
        // The drain is over: whoever waited for it may be gone before these connections are.
        drained_ = nullptr;
        std::size_t closed = 0;
        for (ConnectionWatch* w = openHead_; w != nullptr; w = w->openNext_) {
            if (!w->closed_) {
                close(*w);
                ++closed;
            }
        }
        return closed;
    }

    // Whether `w` waits for a request of which nothing has arrived, not even in its socket.
    static bool idle(ConnectionWatch& w) {
        return (w.phase_ == Phase::KeepAlive || (w.phase_ == Phase::Head && w.awaitingRequest_)) &&
               !holdsUnread(w.socket_);
    }

    // While the stop drains: closes the connections found idle, with no phase change, at the
    // sweep before this one, and marks those idle now; then again after the grace, until no
    // connection is left. A connection is closed after at least the grace without a request.
    void sweepIdle() {
        // Closing a socket only queues completions: no watch goes away during the walk.
        for (ConnectionWatch* w = openHead_; w != nullptr; w = w->openNext_) {
            if (w->closed_ || !idle(*w)) {
                w->drainSeenIdle_ = false;
            } else if (w->drainSeenIdle_ && w->drainSeenChanges_ == w->phaseChanges_) {
                close(*w);
            } else {
                w->drainSeenIdle_ = true;
                w->drainSeenChanges_ = w->phaseChanges_;
            }
        }
        if (openHead_ == nullptr) {
            return;
        }
        drainTimer_.expires_after(kDrainIdleGrace);
        drainTimer_.async_wait([this](boost::system::error_code ec) {
            if (!ec && draining_) {
                sweepIdle();
            }
        });
    }

    void close(ConnectionWatch& w) {
        if (w.phase_ != Phase::None) {
            Unlink(w);
        }
        w.phase_ = Phase::None;
        w.closed_ = true;
        boost::system::error_code ignored;
        w.socket_.close(ignored);
    }

    ConnectionCounts TakeCounts() {
        const std::size_t open = open_.load(std::memory_order_relaxed);
        const std::size_t peak = peak_.exchange(open, std::memory_order_relaxed);
        return {open, std::max(open, peak), opened_.load(std::memory_order_relaxed)};
    }

    std::size_t Reclaim(std::size_t count) {
        std::size_t closed = 0;
        for (Phase phase : {Phase::KeepAlive, Phase::Http2Idle, Phase::Head, Phase::Handshake}) {
            List& list = lists_[index(phase)];
            while (closed < count && list.head != nullptr) {
                close(*list.head, metrics::Limit::Shed);
                ++closed;
            }
        }
        return closed;
    }

private:
    struct List {
        ConnectionWatch* head = nullptr;
        ConnectionWatch* tail = nullptr;
    };

    void shutdown() override {}

    static std::size_t index(Phase phase) { return static_cast<std::size_t>(phase); }

    static metrics::Limit limitOf(Phase phase) {
        switch (phase) {
            case Phase::KeepAlive:
                return metrics::Limit::KeepAlive;
            case Phase::Handshake:
                return metrics::Limit::Handshake;
            case Phase::Http2Idle:
                return metrics::Limit::Http2Idle;
            case Phase::Send:
                return metrics::Limit::Send;
            default:
                return metrics::Limit::RequestHead;
        }
    }

    void close(ConnectionWatch& w, metrics::Limit why) {
        metrics::CountClosed(why);
        close(w);
    }

    void schedule(Clock::time_point deadline) {
        Clock::time_point wake = deadline + kSlack;
        if (armed_ && wake >= wakeAt_) {
            return;
        }
        armed_ = true;
        wakeAt_ = wake;
        timer_.expires_at(wake);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (ec) {
                return;  // replaced by an earlier wake-up
            }
            armed_ = false;
            sweep();
        });
    }

    void sweep() {
        Clock::time_point now = coarseNow();
        std::optional<Clock::time_point> next;
        for (List& list : lists_) {
            while (list.head != nullptr && list.head->deadline_ <= now) {
                close(*list.head, limitOf(list.head->phase_));
            }
            if (list.head != nullptr && (!next || list.head->deadline_ < *next)) {
                next = list.head->deadline_;
            }
        }
        if (next) {
            schedule(*next);
        }
    }

    std::array<List, ConnectionWatch::kPhases> lists_{};
    // Every connection that has begun, in the order they began.
    ConnectionWatch* openHead_ = nullptr;
    ConnectionWatch* openTail_ = nullptr;
    bool draining_ = false;
    std::function<void()> drained_;
    PhaseLimits limits_;
    cidr::Ranges proxyFrom_;
    asio::steady_timer timer_;
    asio::steady_timer drainTimer_;
    Clock::time_point wakeAt_;
    bool armed_ = false;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> peak_{0};
    std::atomic<std::uint64_t> opened_{0};
};

ConnectionWatch::ConnectionWatch(TcpSocket& socket)
    : loop_(ConnectionWatches::Of(socket.get_executor().context())), socket_(socket) {}

ConnectionWatch::~ConnectionWatch() {
    if (counted_) {
        metrics::ConnectionLeft(state_);
    }
    if (phase_ != Phase::None) {
        loop_.Unlink(*this);
    }
    if (open_) {
        loop_.Closed(*this);
    }
}

bool ConnectionWatch::Draining() const { return loop_.Draining(); }

const cidr::Ranges& ConnectionWatch::ProxyProtocolFrom() const { return loop_.ProxyFrom(); }

void ConnectionWatch::SetDrainable(Drainable* drainable) {
    drainable_ = drainable;
    if (drainable != nullptr && loop_.Draining()) {
        drainable->Drain();
    }
}

void ConnectionWatch::countAs(metrics::ConnectionState state) {
    if (counted_ && state == state_) {
        return;
    }
    if (counted_) {
        metrics::ConnectionLeft(state_);
    }
    counted_ = true;
    state_ = state;
    metrics::ConnectionEntered(state);
}

void ConnectionWatch::SetHttp2() {
    http2_ = true;
    countAs(metrics::ConnectionState::Http2);
}

void ConnectionWatch::Set(Phase phase) {
    if (!open_) {
        loop_.Open(*this);
    }
    using State = metrics::ConnectionState;
    switch (http2_ ? Phase::Http2Idle : phase) {
        case Phase::Handshake:
            countAs(State::Handshake);
            break;
        case Phase::Head:
        case Phase::Send:
            countAs(State::Request);
            break;
        case Phase::KeepAlive:
            countAs(State::Idle);
            break;
        case Phase::Http2Idle:
            countAs(State::Http2);
            break;
        case Phase::None:
            // A handler or the certificate choice: the connection stays where it was.
            if (!counted_) {
                countAs(State::Request);
            }
            break;
    }
    if (closed_) {
        return;
    }
    ++phaseChanges_;
    if (phase_ != Phase::None) {
        loop_.Unlink(*this);
    }
    phase_ = phase;
    if (phase == Phase::None) {
        return;
    }
    deadline_ = coarseNow() + loop_.LimitOf(phase);
    loop_.Append(*this);
}

void SetConnectionLimits(asio::io_context& loop, const limits::Limits& limits) {
    ConnectionWatches::Of(loop).SetLimits(limits);
}

std::size_t ReclaimIdleConnections(const IoExecutor& executor, std::size_t count) {
    return ConnectionWatches::Of(executor.context()).Reclaim(count);
}

ConnectionCounts TakeConnectionCounts(asio::io_context& loop) {
    return ConnectionWatches::Of(loop).TakeCounts();
}

std::size_t DrainConnections(const IoExecutor& executor, std::function<void()> drained) {
    return ConnectionWatches::Of(executor.context()).Drain(std::move(drained));
}

std::size_t CloseConnections(const IoExecutor& executor) {
    return ConnectionWatches::Of(executor.context()).CloseAll();
}

}  // namespace vesk::net
