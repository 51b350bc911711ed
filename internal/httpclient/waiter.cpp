#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "internal/httpclient/detail/transfer.hpp"

namespace vesk::httpclient::detail {

namespace {

// Cancels the transfer when the awaiting operation is cancelled. Holds the core only weakly: a
// cancellation that arrives after the client is gone does nothing.
struct CancelTransfer {
    std::weak_ptr<Core> core;
    uint64_t id;
    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        if (auto c = core.lock()) c->Cancel(id);
    }
};

class WaiterRegistry;

// The awaiting side of one transfer. Its completion holds the waiter's handler (and with it the
// coroutine) and posts the outcome to the waiter's executor. Whichever comes first wins: the
// transfer's end, or the shutdown of the waiter's event loop, which drops the handler while
// the loop still exists.
struct Waiter {
    std::mutex mutex;
    Completion deliver;                  // guarded by mutex; empty once used or dropped
    WaiterRegistry* registry = nullptr;  // guarded by mutex; valid while `deliver` is set
    std::weak_ptr<Core> core;
    uint64_t id = 0;

    void Complete(Outcome<Stream> outcome);
};

// One per event loop (an Asio service of the waiter's execution context): knows the waiters
// of that loop, so that a loop destroyed with requests in flight takes its waiters with it
// instead of leaving them to be posted to a loop that no longer exists.
class WaiterRegistry : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit WaiterRegistry(asio::execution_context& context) : service(context) {}

    void Add(std::shared_ptr<Waiter> waiter) {
        std::lock_guard lock(mutex_);
        waiters_.emplace(waiter.get(), std::move(waiter));
    }
    void Remove(Waiter* waiter) {
        std::lock_guard lock(mutex_);
        waiters_.erase(waiter);
    }

private:
    void shutdown() override {
        std::unordered_map<Waiter*, std::shared_ptr<Waiter>> waiters;
        {
            std::lock_guard lock(mutex_);
            waiters.swap(waiters_);
        }
        for (auto& [raw, waiter] : waiters) {
            Completion dropped;
            {
                std::lock_guard lock(waiter->mutex);
                dropped = std::move(waiter->deliver);
                waiter->deliver = nullptr;
                waiter->registry = nullptr;
            }
            if (auto core = waiter->core.lock()) core->Cancel(waiter->id);
            // Destroyed here, while the loop that its coroutine belongs to is still alive.
            dropped = nullptr;
        }
    }

    std::mutex mutex_;
    std::unordered_map<Waiter*, std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_
};

void Waiter::Complete(Outcome<Stream> outcome) {
    // Lock order: a waiter, then its registry. The shutdown above never holds both.
    std::lock_guard lock(mutex);
    if (!deliver) return;  // the waiter's loop is gone
    auto done = std::move(deliver);
    deliver = nullptr;
    done(std::move(outcome));
    registry->Remove(this);
    registry = nullptr;
}

template <typename Handler>
void start(const std::shared_ptr<Core>& core, Request request, Handler handler) {
    auto transfer = std::make_unique<Transfer>();
    transfer->id = core->nextId.fetch_add(1);
    transfer->request = std::move(request);

    auto executor = asio::get_associated_executor(handler);
    auto& registry =
        asio::use_service<WaiterRegistry>(asio::query(executor, asio::execution::context));
    // Keeps the waiter's event loop alive while the transfer runs on the transfer thread.
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelTransfer>(core, transfer->id);

    auto waiter = std::make_shared<Waiter>();
    waiter->core = core;
    waiter->id = transfer->id;
    waiter->registry = &registry;
    waiter->deliver = [handler = std::move(handler),
                       work = std::move(work)](Outcome<Stream> outcome) mutable {
        auto target = work;
        asio::post(target, [handler = std::move(handler), work = std::move(work),
                            outcome = std::move(outcome)]() mutable {
            // Runs on the waiter's executor, where the cancellation slot may be touched.
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(outcome));
        });
    };
    registry.Add(waiter);
    transfer->core = core;
    transfer->started = Clock::now();
    if (transfer->request.headTimeout.count() > 0) {
        transfer->headDeadline = transfer->started + transfer->request.headTimeout;
    }
    transfer->complete = [waiter](Outcome<Stream> outcome) {
        waiter->Complete(std::move(outcome));
    };

    if (auto error = prepare(*transfer)) {
        transfer->Finish(std::unexpected(noAnswer(describe(*transfer, *error))));
        return;
    }
    core->Queue(std::move(transfer));
}

struct SendInitiation {
    std::shared_ptr<Core> core;
    template <typename Handler>
    void operator()(Handler handler, Request request) const {
        start(core, std::move(request), std::move(handler));
    }
};

}  // namespace

asio::awaitable<Outcome<Stream>> openThroughLibcurl(std::shared_ptr<Core> core, Request request) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome<Stream>)>(
        SendInitiation{std::move(core)}, asio::use_awaitable, std::move(request));
}

}  // namespace vesk::httpclient::detail
