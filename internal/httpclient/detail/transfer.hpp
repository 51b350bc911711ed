#pragma once

// What the libcurl transfers and the waiters that await them share inside the client: one
// request in flight, the body's way to its reader, and the transfer thread's queues.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpclient/detail/text.hpp"
#include "internal/httpclient/httpclient.hpp"

namespace vesk::httpclient::detail {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

using Completion = std::move_only_function<void(Result<Stream>)>;
struct Core;
using Clock = std::chrono::steady_clock;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// How far the transfer thread may run ahead of a body's reader.
constexpr size_t kPipeBytes = 256 * 1024;

// The body of one transfer on its way from the transfer thread to the reader.
struct Pipe {
    std::mutex mutex;
    // All guarded by mutex.
    std::string pending;  // arrived, not yet taken by the reader
    bool paused = false;  // the transfer waits until the reader has taken `pending`
    bool ended = false;
    std::optional<Error> failure;
    Signal* signal = nullptr;  // the reader's, while it waits or may wait

    // Under mutex. A full signal already says "look again".
    void Notify() {
        if (signal != nullptr) signal->try_send(boost::system::error_code());
    }
    // Takes the bytes unless the reader is too far behind; then the transfer pauses.
    bool Offer(const char* data, size_t length) {
        std::lock_guard lock(mutex);
        if (!pending.empty() && pending.size() + length > kPipeBytes) {
            paused = true;
            return false;
        }
        pending.append(data, length);
        Notify();
        return true;
    }
    void End(std::optional<Error> outcome) {
        std::lock_guard lock(mutex);
        if (ended) return;
        ended = true;
        failure = std::move(outcome);
        Notify();
    }
};

// One request in flight. Owned by the transfer thread from the moment it is queued; the
// completion is called exactly once (on that thread, or at once when the request cannot be
// set up) and only hands the head, or the failure before it, to the waiter. The body goes
// through the pipe.
struct Transfer {
    uint64_t id = 0;
    Request request;      // the easy handle points into it (body): destroyed after it
    SlistPtr headerList;  // likewise
    EasyPtr easy;
    Response response;
    long status = 0;  // of the final answer, kept once the head has gone to the waiter
    char errorBuffer[CURL_ERROR_SIZE] = {};
    bool headersComplete = false;  // the header section of the latest answer has ended
    bool headDelivered = false;
    bool paused = false;  // waiting for the reader; its time does not count as idle
    Clock::time_point started;
    Clock::time_point headDeadline = Clock::time_point::max();
    Clock::time_point lastActivity;
    std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
    std::weak_ptr<Core> core;
    Completion complete;

    void Finish(Result<Stream> outcome) {
        if (complete) {
            auto done = std::move(complete);
            complete = nullptr;
            done(std::move(outcome));
        }
    }
    // Ends the request with `failure`: to the waiter before the head, through the body after.
    void Fail(Error failure) {
        if (headDelivered) {
            pipe->End(ofBody(std::move(failure), status));
        } else {
            Finish(std::unexpected(std::move(failure)));
        }
    }
    void DeliverHead();
};

// The state shared by the client, its transfer thread and the cancellation handlers.
struct Core {
    MultiPtr multi;
    std::mutex mutex;
    std::vector<std::unique_ptr<Transfer>> incoming;  // guarded by mutex
    std::vector<uint64_t> cancelled;                  // guarded by mutex
    std::vector<uint64_t> resumed;                    // guarded by mutex
    bool stopping = false;                            // guarded by mutex
    std::atomic<uint64_t> nextId{1};

    void Wake() { curl_multi_wakeup(multi.get()); }

    void Queue(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                incoming.push_back(std::move(transfer));
            }
        }
        if (transfer) {
            // The transfer thread has ended or is ending: nobody would run this one.
            transfer->Finish(std::unexpected(noAnswer("HTTP client stopped")));
            return;
        }
        Wake();
    }

    void Cancel(uint64_t id) {
        {
            std::lock_guard lock(mutex);
            cancelled.push_back(id);
        }
        Wake();
    }

    // The reader has taken what a paused transfer was waiting on.
    void Resume(uint64_t id) {
        {
            std::lock_guard lock(mutex);
            resumed.push_back(id);
        }
        Wake();
    }
};

inline std::string describe(const Transfer& t, std::string_view reason) {
    return describe(t.request, t.request.url, reason);
}

// The transfer thread: drives the one multi handle, which keeps the connection pool.
void runTransfers(std::shared_ptr<Core> core);
// Sets the transfer up (its id, request and completion filled in) and queues it on the core's
// thread; a request that cannot be set up completes at once.
void submit(const std::shared_ptr<Core>& core, std::unique_ptr<Transfer> transfer);
void globalInit();

// Not a coroutine itself: the returned awaitable holds the initiation and runs it when
// awaited. (Keeping the initiation out of a co_await expression also sidesteps g++ 12's double
// destruction of temporaries there.)
asio::awaitable<Result<Stream>> openThroughLibcurl(std::shared_ptr<Core> core, Request request);

}  // namespace vesk::httpclient::detail
