#pragma once

// The connections of our own to each origin, pooled per event loop, and the sweeper that ends
// those whose request has run out of time.

#include <atomic>
#include <boost/asio/execution_context.hpp>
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

// The idle connections of one event loop, per origin, and its requests in flight. An Asio
// service, so that the connections go with the loop.
class Pools : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit Pools(asio::execution_context& context) : service(context) {}

    // An idle connection to `origin` fit for another request, or null; the unfit ones it passes
    // over are closed.
    std::unique_ptr<Connection> TakeIdle(const std::string& origin);

    // Puts a connection in use on the busy list, when its request has a time limit.
    void MarkBusy(Connection& connection, Clock::time_point deadline, bool limited);

    // Takes a connection back from its request: into the idle list when `reusable`, otherwise
    // it is closed.
    void Return(const std::string& origin, std::unique_ptr<Connection> connection, bool reusable);

private:
    void shutdown() override;

    // Both called with mutex_ held.
    void unlink(Connection& connection);
    void armSweeper();

    std::mutex mutex_;
    // The rest guarded by mutex_.
    std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> idle_;
    Connection* busy_ = nullptr;
    std::optional<asio::steady_timer> sweeper_;
    bool sweeping_ = false;
    bool shutDown_ = false;
};

}  // namespace vesk::httpclient::direct::detail
