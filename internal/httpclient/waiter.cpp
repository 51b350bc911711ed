#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "internal/httpclient/detail/transfer.hpp"
#include "internal/platform/loop_bridge.hpp"

namespace vesk::httpclient::detail {

namespace {

// Cancels the transfer when the awaiting operation is cancelled, or when the waiter's event loop
// shuts down before the transfer has ended. Holds the core only weakly: a cancellation that
// arrives after the client is gone does nothing.
struct CancelTransfer {
    std::weak_ptr<Core> core;
    uint64_t id;
    void operator()(asio::cancellation_type type = asio::cancellation_type::terminal) const {
        if (type == asio::cancellation_type::none) return;
        if (auto c = core.lock()) c->Cancel(id);
    }
};

// The awaiting side of one transfer: the outcome goes back to the waiter's own loop, and a loop
// destroyed with the transfer still running drops its waiter while it still exists.
template <typename Handler>
void start(const std::shared_ptr<Core>& core, Request request, Handler handler) {
    auto transfer = std::make_unique<Transfer>();
    transfer->id = core->nextId.fetch_add(1);
    transfer->request = std::move(request);
    const CancelTransfer cancel{core, transfer->id};
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelTransfer>(cancel);
    transfer->complete = platform::ReturnToLoop<Result<Stream>>(std::move(handler), cancel);
    submit(core, std::move(transfer));
}

struct SendInitiation {
    std::shared_ptr<Core> core;
    template <typename Handler>
    void operator()(Handler handler, Request request) const {
        start(core, std::move(request), std::move(handler));
    }
};

}  // namespace

asio::awaitable<Result<Stream>> openThroughLibcurl(std::shared_ptr<Core> core, Request request) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Stream>)>(
        SendInitiation{std::move(core)}, asio::use_awaitable, std::move(request));
}

}  // namespace vesk::httpclient::detail
