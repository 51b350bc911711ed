#pragma once

// The operators' listener: GET /metrics (the exposition), /ready and /live, 404 for anything
// else. It runs on an io_context and thread of its own with small limits of its own, so a
// scrape neither waits behind nor delays the pages' loops, and it answers while start-up work
// (loading the store, registering the account) still holds the first loop.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string_view>
#include <thread>

#include "internal/error/error.hpp"
#include "internal/metrics/exposition.hpp"
#include "internal/net/event_loops.hpp"

namespace vesk::metrics {

class Listener {
public:
    // Listens on `address` ("host:port", IPv6 as "[::1]:port") and serves at once, on a thread
    // of its own; /live asks each loop of `loops`, which must outlive the listener.
    static Result<std::unique_ptr<Listener>> Start(std::string_view address,
                                                   std::shared_ptr<const Exposition> exposition,
                                                   net::EventLoops& loops);
    // Stops serving and joins the thread.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // /ready answers 200 from now on (true) or 503 (false, the start).
    void SetReady(bool ready) { ready_.store(ready, std::memory_order_relaxed); }
    // The port it listens on (the kernel's choice for port 0).
    unsigned short Port() const { return port_; }

private:
    Listener() = default;

    boost::asio::io_context io_{1};
    std::atomic<bool> ready_{false};
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace vesk::metrics
