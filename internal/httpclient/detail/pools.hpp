#pragma once

// The connections of our own to each origin, pooled per event loop, and the sweeper that ends
// those whose request has run out of time; idle ones are closed after a while.

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/httpclient/httpclient.hpp"

namespace vesk::httpclient::direct::detail {

using Clock = std::chrono::steady_clock;

// One connection to an origin. While a request uses it, it is on the pool's busy list so that
// the sweeper can end it when the request's time is up.
struct Connection {
    explicit Connection(const asio::any_io_executor& executor) : socket(executor) {}

    asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;  // bytes read and not yet parsed
    Clock::time_point idleSince;

    // When the sweeper ends the connection; moved by the request's thread as its limits change
    // (the head's, then one per read of the body), hence not under the pools' mutex.
    std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};
    void LimitUntil(Clock::time_point when) {
        deadline.store(when.time_since_epoch().count(), std::memory_order_relaxed);
    }

    // Guarded by the pools' mutex.
    Connection* previous = nullptr;
    Connection* next = nullptr;
    bool onBusyList = false;
    // Set by the sweeper before it shuts the socket down.
    std::atomic<bool> timedOut{false};
};

// What Pools::Acquire gives: a connection for one request (one of the pool's idle ones with its
// socket open, or a new one to connect), or null when the request's head limit passed or its
// wait was cancelled first.
struct Acquired {
    std::unique_ptr<Connection> connection;
    bool timedOut = false;
};

// The connections of one event loop, per origin: the idle ones, how many are open, and the
// requests that wait for one; and its requests in flight. An Asio service, so that the
// connections go with the loop.
class Pools : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit Pools(asio::execution_context& context) : service(context) {}

    // A connection to `origin`: the most recently used idle one fit for another request (the
    // unfit ones it passes over are closed), else a new one while fewer than `limits.open` are
    // open, else the first one given back after those of the requests that waited before.
    // Waits until `deadline` at most; cancelling the awaiting operation ends the wait.
    asio::awaitable<Acquired> Acquire(const asio::any_io_executor& executor,
                                      const std::string& origin, const PoolLimits& limits,
                                      Clock::time_point deadline);

    // A new connection in place of one that turned out closed, keeping its share of the open
    // ones.
    std::unique_ptr<Connection> Renew(std::unique_ptr<Connection> connection);

    // Puts a connection in use on the busy list, when its request has a time limit.
    void MarkBusy(Connection& connection, Clock::time_point deadline, bool limited);

    // Takes a connection back from its request: to the first waiting request, else into the
    // idle list when `reusable` and there is room, otherwise it is closed.
    void Return(const std::string& origin, std::unique_ptr<Connection> connection, bool reusable);

    // Closes every idle connection; returns how many.
    size_t CloseIdle();

private:
    struct Waiter;
    struct Origin {
        std::deque<std::unique_ptr<Connection>> idle;  // the longest idle first
        size_t open = 0;                               // idle, in use or connecting
        std::deque<Waiter*> waiting;                   // in the order they came
        PoolLimits limits;
    };
    using Closing = std::vector<std::unique_ptr<Connection>>;

    void shutdown() override;

    // All called with mutex_ held; what they close goes to `closing`, to be destroyed after
    // the mutex is released.
    void unlink(Connection& connection);
    void armSweeper();
    std::unique_ptr<Connection> takeIdle(Origin& origin, Closing& closing);
    void handOver(Origin& origin, std::unique_ptr<Connection> connection);
    void armIdleTimer(const asio::any_io_executor& executor);
    void closeExpired(Clock::time_point now, Closing& closing);

    std::mutex mutex_;
    // The rest guarded by mutex_.
    std::unordered_map<std::string, Origin> origins_;
    Connection* busy_ = nullptr;
    std::optional<asio::steady_timer> sweeper_;
    bool sweeping_ = false;
    std::optional<asio::steady_timer> idleTimer_;
    bool idleTimerArmed_ = false;
    bool shutDown_ = false;
};

using Loop = asio::io_context::executor_type;

// The event loop under an executor of one, or of a strand of one; none for other executors.
std::optional<Loop> LoopOf(const asio::any_io_executor& executor);

}  // namespace vesk::httpclient::direct::detail
