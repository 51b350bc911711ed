#pragma once

// The way back from a worker thread (libcurl's transfers, c-ares, a file writer) to the event
// loop of the operation that waits for the worker's result. Made from the waiting operation's
// completion handler, a LoopReturn is handed to the worker and called there once:
//  - the result is posted to the handler's associated executor, and the handler runs there;
//  - until then the loop counts the wait as outstanding work, so its run() does not return;
//  - when the loop is destroyed first (its io_context shuts down with the wait still open),
//    the handler, and with it the awaiting coroutine, is destroyed during that shutdown, while
//    the loop still exists, and a later call does nothing. An `onAbandoned` action given at
//    the start runs then, before the handler goes (to cancel the worker's job, say).
// Calling it is thread-safe; the handler's cancellation slot is cleared on the loop before the
// handler runs, as Asio's own operations do.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace vesk::platform {

namespace loop_bridge_detail {

// What a wait carries to its loop: the result, or nothing for an operation that completes with
// `void()`.
template <typename T>
using Carried = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// One wait, as its loop's registry knows it.
class Pending {
public:
    virtual ~Pending() = default;
    // The loop is shutting down: drop the handler now.
    virtual void Abandon() = 0;
};

// One per execution context (an Asio service): the waits still open on that loop, so that the
// loop's shutdown takes them with it instead of leaving them to be posted to a dead loop.
class Returns final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit Returns(boost::asio::execution_context& context) : service(context) {}

    void Add(std::shared_ptr<Pending> pending) {
        std::lock_guard lock(mutex_);
        pending_.emplace(pending.get(), std::move(pending));
    }
    void Remove(Pending* pending) {
        std::lock_guard lock(mutex_);
        pending_.erase(pending);
    }

private:
    void shutdown() override {
        std::unordered_map<Pending*, std::shared_ptr<Pending>> pending;
        {
            std::lock_guard lock(mutex_);
            pending.swap(pending_);
        }
        for (auto& [raw, wait] : pending) wait->Abandon();
    }

    std::mutex mutex_;
    std::unordered_map<Pending*, std::shared_ptr<Pending>> pending_;  // guarded by mutex_
};

template <typename V>
class Wait final : public Pending {
public:
    Wait(std::move_only_function<void(V)> deliver, std::move_only_function<void()> onAbandoned,
         Returns& registry)
        : deliver_(std::move(deliver)),
          onAbandoned_(std::move(onAbandoned)),
          registry_(&registry) {}

    void Complete(V value) {
        // Lock order: a wait, then its registry. The registry's shutdown never holds both.
        std::lock_guard lock(mutex_);
        if (!deliver_) return;  // the loop is gone
        auto deliver = std::move(deliver_);
        deliver_ = nullptr;
        onAbandoned_ = nullptr;
        deliver(std::move(value));
        registry_->Remove(this);
        registry_ = nullptr;
    }

    void Abandon() override {
        std::move_only_function<void(V)> dropped;
        std::move_only_function<void()> onAbandoned;
        {
            std::lock_guard lock(mutex_);
            dropped = std::move(deliver_);
            deliver_ = nullptr;
            onAbandoned = std::move(onAbandoned_);
            onAbandoned_ = nullptr;
            registry_ = nullptr;
        }
        if (dropped && onAbandoned) onAbandoned();
        // The handler is destroyed here, while the loop that its coroutine belongs to is alive.
    }

private:
    std::mutex mutex_;
    // Guarded by mutex_; empty once used or dropped.
    std::move_only_function<void(V)> deliver_;
    std::move_only_function<void()> onAbandoned_;
    Returns* registry_;  // valid while deliver_ is set
};

}  // namespace loop_bridge_detail

// A one-shot way to complete a waiting operation with a T (or with nothing, for void) on its own
// loop, from any thread. Copies share the one wait: the first call delivers.
template <typename T>
class LoopReturn {
    using Wait = loop_bridge_detail::Wait<loop_bridge_detail::Carried<T>>;

public:
    LoopReturn() = default;

    // Delivers `value` to the handler on its executor; does nothing when called again or after
    // the handler's loop has shut down.
    void operator()(loop_bridge_detail::Carried<T> value) requires(!std::is_void_v<T>) {
        if (auto wait = std::exchange(wait_, nullptr)) wait->Complete(std::move(value));
    }
    void operator()() requires std::is_void_v<T> {
        if (auto wait = std::exchange(wait_, nullptr)) wait->Complete(std::monostate());
    }

    // Made by ReturnToLoop.
    explicit LoopReturn(std::shared_ptr<Wait> wait) : wait_(std::move(wait)) {}

private:
    std::shared_ptr<Wait> wait_;
};

// Takes over the completion handler of an operation that completes with `void(T)` (`void()`
// for T = void); call from the initiating function, on the handler's loop. A LoopReturn that is
// never called leaves the wait open, and the loop's run() busy, until the loop shuts down: the
// worker must call it (or one of its copies) once.
template <typename T, typename Handler>
LoopReturn<T> ReturnToLoop(Handler handler, std::move_only_function<void()> onAbandoned = {}) {
    namespace asio = boost::asio;
    auto executor = asio::get_associated_executor(handler);
    auto& registry = asio::use_service<loop_bridge_detail::Returns>(
        asio::query(executor, asio::execution::context));
    // Keeps the handler's loop running while the worker has the wait.
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    using Value = loop_bridge_detail::Carried<T>;
    auto deliver = [handler = std::move(handler), work = std::move(work)](Value value) mutable {
        auto target = work;
        asio::post(target, [handler = std::move(handler), work = std::move(work),
                            value = std::move(value)]() mutable {
            // On the handler's executor, where its cancellation slot may be touched.
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            if constexpr (std::is_void_v<T>) {
                std::move(handler)();
            } else {
                std::move(handler)(std::move(value));
            }
        });
    };
    auto wait = std::make_shared<loop_bridge_detail::Wait<Value>>(std::move(deliver),
                                                                  std::move(onAbandoned), registry);
    registry.Add(wait);
    return LoopReturn<T>(std::move(wait));
}

}  // namespace vesk::platform
