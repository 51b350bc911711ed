#include "internal/httpclient/detail/pools.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vesk::httpclient::direct::detail {

namespace {

using boost::system::error_code;

// How often the time limits of requests in flight are checked.
constexpr auto kSweepInterval = std::chrono::milliseconds(25);

}  // namespace

// A request waiting for a connection to its origin. Lives in the waiting coroutine's frame.
struct Pools::Waiter {
    Waiter(Pools& pools, const asio::any_io_executor& executor, Origin& origin)
        : pools(pools), timer(executor), origin(origin) {}
    // A frame destroyed while it waits (its loop ends) leaves the queue; what it was given and
    // never took is closed, and its share of the open connections goes to the next in line.
    ~Waiter() {
        std::unique_ptr<Connection> unused;
        std::lock_guard lock(pools.mutex_);
        if (pools.shutDown_) return;
        if (!served) {
            std::erase(origin.waiting, this);
            return;
        }
        unused = std::move(granted);
        if (!unused) return;
        if (origin.waiting.empty()) {
            --origin.open;
        } else {
            pools.handOver(origin, std::make_unique<Connection>(timer.get_executor()));
        }
    }

    Pools& pools;
    asio::steady_timer timer;
    Origin& origin;
    // Set by whoever gives a connection over, under the pools' mutex.
    bool served = false;
    std::unique_ptr<Connection> granted;
    // Whether the wait has begun: until then nobody else may touch the timer.
    bool waiting = false;
};

asio::awaitable<Acquired> Pools::Acquire(const asio::any_io_executor& executor,
                                         const std::string& origin, const PoolLimits& limits,
                                         Clock::time_point deadline) {
    Closing closing;
    std::optional<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        Origin& o = origins_[origin];
        o.limits = limits;
        if (auto idle = takeIdle(o, closing)) co_return Acquired{std::move(idle)};
        if (o.open < std::max<size_t>(limits.open, 1)) {
            ++o.open;
            co_return Acquired{std::make_unique<Connection>(executor)};
        }
        if (Clock::now() >= deadline) co_return Acquired{nullptr, true};
        waiter.emplace(*this, executor, o);
        o.waiting.push_back(&*waiter);
    }
    closing.clear();
    waiter->timer.expires_at(deadline);
    // The waiter is already in line: another thread of the loop may serve it before the wait
    // begins. Whoever comes second under the mutex ends the wait.
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
        [&](auto handler) {
            waiter->timer.async_wait(std::move(handler));
            std::lock_guard lock(mutex_);
            waiter->waiting = true;
            if (waiter->served) waiter->timer.cancel();
        },
        token);
    std::lock_guard lock(mutex_);
    // Given a connection just as the time ran out is still given one.
    if (waiter->served) co_return Acquired{std::move(waiter->granted)};
    std::erase(waiter->origin.waiting, &*waiter);
    waiter->served = true;
    co_return Acquired{nullptr, ec != asio::error::operation_aborted};
}

std::unique_ptr<Connection> Pools::Renew(std::unique_ptr<Connection> connection) {
    auto renewed = std::make_unique<Connection>(connection->socket.get_executor());
    std::lock_guard lock(mutex_);
    unlink(*connection);
    return renewed;
}

std::unique_ptr<Connection> Pools::takeIdle(Origin& o, Closing& closing) {
    const auto now = Clock::now();
    while (!o.idle.empty()) {
        // The most recently used first: it is the least likely to have been closed.
        auto connection = std::move(o.idle.back());
        o.idle.pop_back();
        // Bytes that arrived while idle belong to no request: such a connection would
        // hand them to the next one as its answer.
        error_code ec;
        const bool silent = connection->socket.available(ec) == 0 && !ec;
        if (now - connection->idleSince < o.limits.idleTimeout && silent) return connection;
        closing.push_back(std::move(connection));
        --o.open;
    }
    return nullptr;
}

void Pools::MarkBusy(Connection& connection, Clock::time_point deadline, bool limited) {
    connection.LimitUntil(deadline);
    connection.timedOut = false;
    if (!limited) return;
    std::lock_guard lock(mutex_);
    connection.previous = nullptr;
    connection.next = busy_;
    if (busy_ != nullptr) busy_->previous = &connection;
    busy_ = &connection;
    connection.onBusyList = true;
    if (!sweeping_ && !shutDown_) {
        if (!sweeper_) sweeper_.emplace(connection.socket.get_executor());
        sweeping_ = true;
        armSweeper();
    }
}

void Pools::Return(const std::string& origin, std::unique_ptr<Connection> connection,
                   bool reusable) {
    if (!connection) return;
    std::unique_ptr<Connection> closing;
    std::lock_guard lock(mutex_);
    unlink(*connection);
    if (shutDown_) {
        closing = std::move(connection);
        return;
    }
    Origin& o = origins_[origin];
    if (!reusable || connection->timedOut || !connection->socket.is_open()) {
        const auto executor = connection->socket.get_executor();
        closing = std::move(connection);
        if (o.waiting.empty()) {
            --o.open;
        } else {
            // Its share of the open connections goes to the next request in line.
            handOver(o, std::make_unique<Connection>(executor));
        }
        return;
    }
    connection->idleSince = Clock::now();
    if (!o.waiting.empty()) {
        handOver(o, std::move(connection));
        return;
    }
    if (o.idle.size() >= o.limits.idle) {
        closing = std::move(connection);
        --o.open;
        return;
    }
    const auto executor = connection->socket.get_executor();
    o.idle.push_back(std::move(connection));
    armIdleTimer(executor);
}

size_t Pools::CloseIdle() {
    Closing closing;
    std::lock_guard lock(mutex_);
    for (auto& [name, o] : origins_) {
        o.open -= o.idle.size();
        for (auto& connection : o.idle) closing.push_back(std::move(connection));
        o.idle.clear();
    }
    return closing.size();
}

void Pools::shutdown() {
    std::unordered_map<std::string, Origin> origins;
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    origins.swap(origins_);
    // The timer service may be newer than this one and thus destroyed before it: the
    // timers go now, while every service still exists.
    sweeping_ = false;
    sweeper_.reset();
    idleTimerArmed_ = false;
    idleTimer_.reset();
}

void Pools::handOver(Origin& o, std::unique_ptr<Connection> connection) {
    Waiter* next = o.waiting.front();
    o.waiting.pop_front();
    next->granted = std::move(connection);
    next->served = true;
    if (next->waiting) next->timer.cancel();
}

void Pools::unlink(Connection& connection) {
    if (!connection.onBusyList) return;
    if (connection.previous != nullptr) connection.previous->next = connection.next;
    if (connection.next != nullptr) connection.next->previous = connection.previous;
    if (busy_ == &connection) busy_ = connection.next;
    connection.onBusyList = false;
    connection.previous = connection.next = nullptr;
    if (busy_ == nullptr && sweeping_) {
        // Nothing to watch: a pending sweep would keep the event loop busy for nothing.
        sweeping_ = false;
        sweeper_->cancel();
    }
}

void Pools::armSweeper() {
    sweeper_->expires_after(kSweepInterval);
    sweeper_->async_wait([this](error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        std::lock_guard lock(mutex_);
        if (!sweeping_ || shutDown_) return;
        const auto now = Clock::now();
        for (Connection* c = busy_; c != nullptr; c = c->next) {
            const Clock::time_point deadline{
                Clock::duration(c->deadline.load(std::memory_order_relaxed))};
            if (now >= deadline && !c->timedOut) {
                c->timedOut = true;
                // Ends the pending read or write of whichever thread uses the
                // connection; the socket itself stays with that thread.
                ::shutdown(c->socket.native_handle(), SHUT_RDWR);
            }
        }
        armSweeper();
    });
}

std::optional<Loop> LoopOf(const asio::any_io_executor& executor) {
    if (const auto* plain = executor.target<Loop>()) return *plain;
    if (const auto* strand = executor.target<asio::strand<Loop>>()) {
        return strand->get_inner_executor();
    }
    return std::nullopt;
}

void Pools::armIdleTimer(const asio::any_io_executor& executor) {
    if (idleTimerArmed_ || shutDown_) return;
    // The soonest expiry of all origins: each list has its longest idle connection first.
    auto soonest = Clock::time_point::max();
    for (auto& [name, o] : origins_) {
        if (!o.idle.empty()) {
            soonest = std::min(soonest, o.idle.front()->idleSince + o.limits.idleTimeout);
        }
    }
    if (soonest == Clock::time_point::max()) return;
    const auto loop = LoopOf(executor);
    if (!idleTimer_) {
        // On the loop itself: a strand's timer would count its wait twice.
        if (loop) {
            idleTimer_.emplace(*loop);
        } else {
            idleTimer_.emplace(executor);
        }
    }
    idleTimerArmed_ = true;
    idleTimer_->expires_at(soonest);
    idleTimer_->async_wait([this, loop](error_code ec) {
        if (loop) loop->on_work_started();
        if (ec == asio::error::operation_aborted) return;
        Closing closing;
        std::lock_guard lock(mutex_);
        if (shutDown_) return;
        idleTimerArmed_ = false;
        closeExpired(Clock::now(), closing);
        armIdleTimer(idleTimer_->get_executor());
    });
    // Idle connections alone do not keep the loop running, as they did not before they had
    // a time limit: a loop with nothing else to do ends and takes them with it.
    if (loop) loop->on_work_finished();
}

void Pools::closeExpired(Clock::time_point now, Closing& closing) {
    for (auto& [name, o] : origins_) {
        while (!o.idle.empty() && now - o.idle.front()->idleSince >= o.limits.idleTimeout) {
            closing.push_back(std::move(o.idle.front()));
            o.idle.pop_front();
            --o.open;
        }
    }
}

}  // namespace vesk::httpclient::direct::detail
