#pragma once

// The server's event loops: one io_context per I/O thread, each run by its own thread. Accepted
// connections are spread over them in turn and stay on their loop, so that a connection's
// completions, its upstream connections and its caches' hot paths never queue behind or wake
// another thread; one shared io_context made two threads barely faster than one.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "internal/limits/limits.hpp"
#include "internal/net/executor.hpp"

namespace vesk::net {

class EventLoops {
public:
    // `count` loops (at least one), whose connections keep the client limits of `limits`.
    explicit EventLoops(unsigned count, const limits::Limits& limits = {});
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // The loop that Run() runs on the calling thread; start-up work goes here.
    boost::asio::io_context& First() { return *loops_.front(); }
    // A loop of its own for listeners: it only accepts and hands each connection to Next(), so
    // no accept waits behind a busy loop's work (a few TLS handshakes' worth of signing).
    boost::asio::io_context& Accepting() { return accepting_; }
    // The loop for the next connection, in turn.
    IoExecutor Next();
    size_t Size() const { return loops_.size(); }
    // The loop `index` (below Size()).
    IoExecutor At(size_t index) { return loops_[index]->get_executor(); }

    // Runs every loop, the first on the calling thread and each other (the accepting loop too)
    // on a thread of its own, until Stop(); returns when all have ended.
    void Run();
    // Ends Run(). Thread-safe; work still queued stays unrun.
    void Stop();

private:
    using WorkGuard = boost::asio::executor_work_guard<IoExecutor>;

    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<WorkGuard> keepRunning_;
    boost::asio::io_context accepting_{1};
    WorkGuard keepAccepting_{accepting_.get_executor()};
    std::atomic<size_t> next_{0};
};

// Has the lines this thread's loop logged so far written once the loop has run the work that is
// ready now, so the replies of one pass over the ready connections share one write. Call on the
// thread that runs `loop`, before the reply the lines belong to.
void FlushLinesSoon(const boost::asio::any_io_executor& loop);

}  // namespace vesk::net
