#include <algorithm>
#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "internal/httpclient/detail/transfer.hpp"
#include "internal/httpclient/direct.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/net/reclaim.hpp"

namespace vesk::httpclient {

using detail::Core;
using detail::equalsIgnoreCase;
using detail::globalInit;
using detail::openThroughLibcurl;
using detail::runTransfers;

namespace {

// The answer with its body read to the end, or to `limit` bytes (zero: no limit), like
// reading through a limit; the rest is left unread and its connection closed.
asio::awaitable<Result<Response>> readWhole(asio::awaitable<Result<Stream>> opening, size_t limit) {
    auto stream = co_await std::move(opening);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    Response response = std::move(stream->head);
    if (auto length = response.Header("Content-Length")) {
        // Never trust a declared length with more than a modest reservation.
        size_t declared = 0;
        std::from_chars(length->data(), length->data() + length->size(), declared);
        declared = std::min<size_t>(declared, 1 << 20);
        response.body.reserve(limit != 0 ? std::min(declared, limit) : declared);
    }
    for (;;) {
        auto piece = co_await stream->body->Next();
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        if (piece->empty()) break;
        if (limit != 0 && response.body.size() + piece->size() > limit) {
            response.body.append(piece->substr(0, limit - response.body.size()));
            break;
        }
        response.body.append(*piece);
    }
    co_return response;
}

}  // namespace

std::optional<std::string_view> Response::Header(std::string_view name) const {
    for (const auto& header : headers) {
        if (equalsIgnoreCase(header.name, name)) return std::string_view(header.value);
    }
    return std::nullopt;
}

std::vector<std::string_view> Response::Headers(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& header : headers) {
        if (equalsIgnoreCase(header.name, name)) values.emplace_back(header.value);
    }
    return values;
}

struct Client::Impl {
    PlainHttp plainHttp = PlainHttp::OwnConnections;
    PoolLimits poolLimits;
    // Idle connections of our own are the cheapest descriptors to give back.
    net::ReclaimerRegistration reclaimer;
    // One transfer thread per core; each keeps its own connection pool.
    std::vector<std::shared_ptr<Core>> cores;
    std::vector<std::thread> threads;

    // A calling thread always uses the same transfer thread, so its requests find the
    // connections that its earlier requests opened.
    const std::shared_ptr<Core>& CoreForThisThread() const {
        static std::atomic<unsigned> nextSlot{0};
        thread_local const unsigned slot = nextSlot.fetch_add(1);
        return cores[slot % cores.size()];
    }
};

Client::Client(unsigned transferThreads, PlainHttp plainHttp, PoolLimits poolLimits)
    : impl_(std::make_unique<Impl>()) {
    globalInit();
    impl_->plainHttp = plainHttp;
    impl_->poolLimits = poolLimits;
    if (plainHttp == PlainHttp::OwnConnections) {
        impl_->reclaimer = net::RegisterDescriptorReclaimer(
            [](const net::IoExecutor& loop) { return direct::CloseIdle(loop.context()); });
    }
    transferThreads = std::max(transferThreads, 1u);
    for (unsigned i = 0; i < transferThreads; ++i) {
        auto core = std::make_shared<Core>();
        core->multi.reset(curl_multi_init());
        if (!core->multi) throw std::runtime_error("cannot create the HTTP transfer pool");
        impl_->cores.push_back(core);
    }
    for (auto& core : impl_->cores) impl_->threads.emplace_back(runTransfers, core);
}

Client::~Client() {
    for (auto& core : impl_->cores) {
        {
            std::lock_guard lock(core->mutex);
            core->stopping = true;
        }
        core->Wake();
    }
    for (auto& thread : impl_->threads) thread.join();
}

asio::awaitable<Result<Stream>> Client::Open(Request request) {
    if (impl_->plainHttp == PlainHttp::OwnConnections) {
        if (auto target = direct::Route(request)) {
            // A direct request belongs to its event loop and may outlive the client: its
            // continuation through libcurl holds the transfer thread's state, not the client.
            return direct::Open(
                std::move(request), std::move(*target),
                [core = impl_->CoreForThisThread()](Request onward) {
                    return openThroughLibcurl(core, std::move(onward));
                },
                impl_->poolLimits);
        }
    }
    return openThroughLibcurl(impl_->CoreForThisThread(), std::move(request));
}

asio::awaitable<Result<Response>> Client::Send(Request request) {
    const size_t limit = request.maxBodyBytes;
    return readWhole(Open(std::move(request)), limit);
}

}  // namespace vesk::httpclient
