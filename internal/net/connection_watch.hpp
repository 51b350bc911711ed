#pragma once

// The time limits of client connections, kept per event loop without a timer per connection.
// Each connection has a ConnectionWatch, set to the phase it waits in (a request head, an idle
// keep-alive, the peer's part of a TLS handshake, an idle HTTP/2 connection, a client that
// takes no reply bytes). All the watches of one phase on one loop share one duration, so a
// list per phase in the order they were set is also the order they expire in: setting a
// phase is an unlink and an append, and one timer per loop closes the expired ones from the
// lists' fronts. A time-out closes the connection's socket quietly; its coroutine then ends on
// the failed operation.
//
// When the process runs out of descriptors the same lists name the connections to give up,
// oldest first: idle ones, then those waiting for their peer's head or handshake.
//
// On a stop the loop's watches also name the connections to drain: a watch counts from its
// first phase to its end, so the loop knows how many connections it still has open without
// a shared counter.
//
// Everything here runs on the connection's own loop thread, but for TakeConnectionCounts.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "internal/cidr/cidr.hpp"
#include "internal/limits/limits.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/net/executor.hpp"

namespace vesk::net {

class ConnectionWatches;

// What a connection does when the server begins to stop, beyond what its watch does (closing
// it when idle between requests): an HTTP/2 connection announces its end to the peer.
class Drainable {
public:
    virtual void Drain() = 0;

protected:
    ~Drainable() = default;
};

class ConnectionWatch {
public:
    enum class Phase : std::uint8_t {
        None,       // no limit: a handler runs, or the server does work of its own
        Head,       // reading a request head (and its body)
        KeepAlive,  // idle between requests
        Handshake,  // the peer's part of a TLS handshake
        Http2Idle,  // an HTTP/2 connection without open streams
        Send,       // a reply waits for the client to take bytes
    };
    static constexpr std::size_t kPhases = 6;

    // Watches `socket`, which must outlive the watch; starts in Phase::None.
    explicit ConnectionWatch(TcpSocket& socket);
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // Starts the limit of `phase` from now (Phase::None: no limit).
    void Set(Phase phase);
    Phase Current() const { return phase_; }
    // Whether the connection was closed by a limit or given up for a descriptor; the caller
    // then ends it without a log line.
    bool Closed() const { return closed_; }
    // Whether the server is stopping: the connection ends once what it has in progress is
    // done, and takes no further request.
    bool Draining() const;
    // The connection speaks HTTP/2 from now on: counted as such whatever its phase.
    void SetHttp2();
    // `drainable` (null: none) is told when the server begins to stop, or at once if it has.
    // It must stay valid until replaced or the watch ends.
    void SetDrainable(Drainable* drainable);
    // The balancers whose connections begin with a PROXY header, on this loop.
    const cidr::Ranges& ProxyProtocolFrom() const;

    // Whether nothing of the next request has been read yet. Such a connection in its head
    // phase is idle to a stop that begins, and closed then, unless its socket holds unread
    // bytes; so only a stream that keeps nothing of its own above the socket (plain TCP) sets
    // it. The reader clears it with the first bytes of the request.
    void SetAwaitingRequest(bool awaiting) { awaitingRequest_ = awaiting; }

private:
    friend class ConnectionWatches;

    // Moves the connection's count in the metrics to `state`.
    void countAs(metrics::ConnectionState state);

    ConnectionWatches& loop_;
    TcpSocket& socket_;
    ConnectionWatch* prev_ = nullptr;
    ConnectionWatch* next_ = nullptr;
    // The loop's list of open connections, joined at the first phase (on the loop's thread:
    // the watch may be made on the accepting one).
    ConnectionWatch* openPrev_ = nullptr;
    ConnectionWatch* openNext_ = nullptr;
    Drainable* drainable_ = nullptr;
    bool open_ = false;
    std::chrono::steady_clock::time_point deadline_;
    Phase phase_ = Phase::None;
    bool closed_ = false;
    // The state the metrics count it in, from its first phase on.
    bool counted_ = false;
    bool http2_ = false;
    metrics::ConnectionState state_ = metrics::ConnectionState::Request;
    bool awaitingRequest_ = false;
    // Phases entered so far, and what the stop's last sweep saw: whether it found the
    // connection idle, after how many phases.
    std::uint32_t phaseChanges_ = 0;
    std::uint32_t drainSeenChanges_ = 0;
    bool drainSeenIdle_ = false;
};

// Gives the watches of `loop` the client limits of `limits`, and the balancers whose PROXY
// headers its connections read (until then the defaults: none). Call
// before the loop runs connections, or on its thread; EventLoops does it for its loops.
void SetConnectionLimits(boost::asio::io_context& loop, const limits::Limits& limits);

// Closes up to `count` connections of the loop of `executor` that wait for their peer, oldest
// first (idle ones before those in a head or handshake); returns how many. Call on that loop.
std::size_t ReclaimIdleConnections(const IoExecutor& executor, std::size_t count);

// The client connections of one loop (or several, summed): those with a watch now, the most at
// once since the previous count was taken, and those watched since the loop was made.
struct ConnectionCounts {
    std::size_t open = 0;
    std::size_t peak = 0;
    std::uint64_t opened = 0;
};

// Takes the counts of `loop`; its peak starts again from there. Callable from any thread, by one
// reader: the loop's own thread writes them without a locked instruction, so counting adds no
// shared write to a connection's path.
ConnectionCounts TakeConnectionCounts(boost::asio::io_context& loop);

// Begins the stop on the loop of `executor`: connections idle between requests close at once,
// the others end after what they have in progress (an HTTP/1.x reply says "Connection: close",
// an HTTP/2 connection sends its GOAWAYs), and connections that start later do the same.
// `drained` runs on the loop once its last connection has ended, at once when it has none.
// Returns the connections open now. Call on that loop, once.
std::size_t DrainConnections(const IoExecutor& executor, std::function<void()> drained);

// Closes every connection of the loop of `executor` that is still open and ends the wait of
// DrainConnections: its `drained` is not called after this. Returns how many were closed. Call
// on that loop.
std::size_t CloseConnections(const IoExecutor& executor);

}  // namespace vesk::net
