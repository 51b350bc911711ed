#include "internal/httpclient/detail/pools.hpp"

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vesk::httpclient::direct::detail {

namespace {

using boost::system::error_code;

// A connection idle for longer is closed rather than reused: servers close theirs after a
// minute or so, and a reused connection that turns out closed costs a second attempt.
constexpr auto kIdleLimit = std::chrono::seconds(50);
constexpr size_t kMaxIdlePerOrigin = 1024;
// How often the time limits of requests in flight are checked.
constexpr auto kSweepInterval = std::chrono::milliseconds(25);

}  // namespace

std::unique_ptr<Connection> Pools::TakeIdle(const std::string& origin) {
    std::unique_ptr<Connection> stale;
    std::lock_guard lock(mutex_);
    auto found = idle_.find(origin);
    if (found == idle_.end()) return nullptr;
    auto& connections = found->second;
    const auto now = Clock::now();
    while (!connections.empty()) {
        // The most recently used first: it is the least likely to have been closed.
        auto connection = std::move(connections.back());
        connections.pop_back();
        // Bytes that arrived while idle belong to no request: such a connection would
        // hand them to the next one as its answer.
        error_code ec;
        const bool silent = connection->socket.available(ec) == 0 && !ec;
        if (now - connection->idleSince < kIdleLimit && silent) return connection;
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
    if (!reusable || shutDown_ || connection->timedOut) {
        closing = std::move(connection);
        return;
    }
    connection->idleSince = Clock::now();
    auto& connections = idle_[origin];
    if (connections.size() >= kMaxIdlePerOrigin) {
        closing = std::move(connections.front());
        connections.pop_front();
    } else if (!connections.empty() &&
               connection->idleSince - connections.front()->idleSince >= kIdleLimit) {
        closing = std::move(connections.front());
        connections.pop_front();
    }
    connections.push_back(std::move(connection));
}

void Pools::shutdown() {
    std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> idle;
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    idle.swap(idle_);
    // The timer service may be newer than this one and thus destroyed before it: the
    // sweeper goes now, while every service still exists.
    sweeping_ = false;
    sweeper_.reset();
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

}  // namespace vesk::httpclient::direct::detail
