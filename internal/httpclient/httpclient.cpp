#include "internal/httpclient/httpclient.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/httpclient/direct.hpp"

namespace vesk::httpclient {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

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

using Completion = std::move_only_function<void(Outcome<Stream>)>;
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
    std::optional<Failure> failure;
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
    void End(std::optional<Failure> outcome) {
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

    void Finish(Outcome<Stream> outcome) {
        if (complete) {
            auto done = std::move(complete);
            complete = nullptr;
            done(std::move(outcome));
        }
    }
    // Ends the request with `failure`: to the waiter before the head, through the body after.
    void Fail(Failure failure) {
        if (headDelivered) {
            failure.kind = Failure::Kind::BodyIncomplete;
            failure.status = status;
            pipe->End(std::move(failure));
        } else {
            Finish(std::unexpected(std::move(failure)));
        }
    }
    void DeliverHead();
};

// The body as the reader sees it, on the reader's executor.
class CurlBody final : public BodyReader {
public:
    CurlBody(std::shared_ptr<Pipe> pipe, std::weak_ptr<Core> core, uint64_t id)
        : pipe_(std::move(pipe)), core_(std::move(core)), id_(id) {}
    ~CurlBody() override;
    asio::awaitable<Outcome<std::string_view>> Next() override;

private:
    std::shared_ptr<Pipe> pipe_;
    std::weak_ptr<Core> core_;
    uint64_t id_;
    std::string current_;
    std::optional<Signal> signal_;
};

void Transfer::DeliverHead() {
    if (headDelivered) return;
    headDelivered = true;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr) {
        response.effectiveUrl = effective;
    }
    if (response.status == 0)
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    status = response.status;
    lastActivity = Clock::now();
    Finish(Stream{std::move(response), std::make_unique<CurlBody>(pipe, core, id)});
}

// Whether libcurl is about to follow the answer whose head it has.
bool redirectPending(const Transfer& t) {
    const long status = t.response.status;
    return t.request.followRedirects && status >= 300 && status < 400 &&
           t.response.Header("Location").has_value();
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (t->headDelivered) return length;  // trailers
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // A new answer begins (after an interim 1xx answer or a redirect): only the headers of
        // the final answer are reported.
        t->response.headers.clear();
        t->response.reason.clear();
        t->response.status = 0;
        t->headersComplete = false;
        auto rest = line.substr(std::min(line.find(' '), line.size()));
        rest = trimBlanks(rest);
        auto codeEnd = std::min(rest.find(' '), rest.size());
        long status = 0;
        for (char c : rest.substr(0, codeEnd)) {
            if (c < '0' || c > '9') {
                status = 0;
                break;
            }
            status = status * 10 + (c - '0');
        }
        t->response.status = status;
        t->response.reason = std::string(trimBlanks(rest.substr(codeEnd)));
    } else if (line.empty()) {
        if (t->response.status >= 200) {
            t->headersComplete = true;
            if (!redirectPending(*t)) t->DeliverHead();
        }
    } else if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
        // An obsolete folded line continues the previous field.
        auto& value = t->response.headers.back().value;
        value += ' ';
        value += trimBlanks(line);
    } else {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            t->response.headers.push_back({std::string(line.substr(0, colon)),
                                           std::string(trimBlanks(line.substr(colon + 1)))});
        }
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (!t->headDelivered) {
        // The body of an answer that libcurl follows is not passed on.
        if (redirectPending(*t)) return length;
        t->DeliverHead();
    }
    if (!t->pipe->Offer(data, length)) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->lastActivity = Clock::now();
    return length;
}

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
            transfer->Finish(
                std::unexpected(Failure{Failure::Kind::NoAnswer, "HTTP client stopped"}));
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

CurlBody::~CurlBody() {
    bool ended;
    {
        std::lock_guard lock(pipe_->mutex);
        pipe_->signal = nullptr;
        ended = pipe_->ended;
    }
    // Abandoned before its end: the transfer goes, and its connection with it.
    if (!ended) {
        if (auto core = core_.lock()) core->Cancel(id_);
    }
}

asio::awaitable<Outcome<std::string_view>> CurlBody::Next() {
    if (!signal_) {
        signal_.emplace(co_await asio::this_coro::executor, 1);
        std::lock_guard lock(pipe_->mutex);
        pipe_->signal = &*signal_;
    }
    current_.clear();
    for (;;) {
        bool resume = false;
        {
            std::lock_guard lock(pipe_->mutex);
            if (!pipe_->pending.empty()) {
                current_.swap(pipe_->pending);
                resume = pipe_->paused;
                pipe_->paused = false;
            } else if (pipe_->ended) {
                if (pipe_->failure) co_return std::unexpected(*pipe_->failure);
                co_return std::string_view();
            }
        }
        if (!current_.empty()) {
            if (resume) {
                if (auto core = core_.lock()) core->Resume(id_);
            }
            co_return std::string_view(current_);
        }
        auto [ec] = co_await signal_->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(Failure{Failure::Kind::NoAnswer, "request cancelled"});
    }
}

Failure noAnswer(std::string message) {
    return Failure{Failure::Kind::NoAnswer, std::move(message)};
}

std::string describe(const Transfer& t, std::string_view reason) {
    std::string method = t.request.method.empty() ? "GET" : t.request.method;
    // Same shape as "Get \"url\": reason", naming the method in the form the caller used.
    if (method.size() > 1) {
        std::transform(method.begin() + 1, method.end(), method.begin() + 1,
                       [](unsigned char c) { return std::tolower(c); });
    }
    return fmt::format("{} \"{}\": {}", method, t.request.url, reason);
}

Failure timedOut(const Transfer& t, Clock::time_point started, Failure::Kind kind) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    Failure failure{kind,
                    describe(t, fmt::format("Operation timed out after {} milliseconds", elapsed))};
    failure.timedOut = true;
    return failure;
}

void finishTransfer(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
        // An answer without a body ends here (a HEAD, a 204), its head with it.
        t.DeliverHead();
        t.pipe->End(std::nullopt);
        return;
    }
    std::string reason = t.errorBuffer[0] != '\0' ? std::string(t.errorBuffer)
                                                  : std::string(curl_easy_strerror(code));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    // A failure after the header section of an answer that is not about to be followed is a
    // failure of the body; anything earlier (including a redirect that could not be followed)
    // means that no answer arrived.
    Failure failure = noAnswer(describe(t, reason));
    failure.timedOut = code == CURLE_OPERATION_TIMEDOUT;
    if (!t.headDelivered && t.headersComplete && !redirectPending(t) &&
        code != CURLE_TOO_MANY_REDIRECTS) {
        t.DeliverHead();
    }
    if (t.headDelivered) failure.kind = Failure::Kind::BodyIncomplete;
    t.Fail(std::move(failure));
}

// Ends the transfers whose head or body has run out of time; returns when the next one may.
// `watched` names the transfers that have such limits; those that have ended leave it here.
Clock::time_point enforceLimits(CURLM* multi,
                                std::unordered_map<uint64_t, std::unique_ptr<Transfer>>& active,
                                std::vector<uint64_t>& watched) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (size_t i = 0; i < watched.size();) {
        auto found = active.find(watched[i]);
        if (found == active.end()) {
            watched[i] = watched.back();
            watched.pop_back();
            continue;
        }
        Transfer& t = *found->second;
        auto due = Clock::time_point::max();
        if (!t.headDelivered) {
            due = t.headDeadline;
        } else if (!t.paused && t.request.bodyIdleTimeout.count() > 0) {
            due = t.lastActivity + t.request.bodyIdleTimeout;
        }
        if (now < due) {
            next = std::min(next, due);
            ++i;
            continue;
        }
        curl_multi_remove_handle(multi, t.easy.get());
        t.Fail(timedOut(t, t.started, Failure::Kind::NoAnswer));
        active.erase(found);
    }
    return next;
}

// The transfer thread: drives the one multi handle, which keeps the connection pool.
void runTransfers(std::shared_ptr<Core> core) {
    std::unordered_map<uint64_t, std::unique_ptr<Transfer>> active;
    std::vector<uint64_t> watched;  // those of `active` with a head or idle-body limit
    CURLM* multi = core->multi.get();
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> incoming;
        std::vector<uint64_t> cancelled;
        std::vector<uint64_t> resumed;
        bool stopping;
        {
            std::lock_guard lock(core->mutex);
            incoming.swap(core->incoming);
            cancelled.swap(core->cancelled);
            resumed.swap(core->resumed);
            stopping = core->stopping;
        }
        if (stopping) {
            for (auto& t : incoming) t->Finish(std::unexpected(noAnswer("HTTP client stopped")));
            break;
        }
        for (auto& t : incoming) {
            CURLMcode rc = curl_multi_add_handle(multi, t->easy.get());
            if (rc != CURLM_OK) {
                t->Finish(std::unexpected(noAnswer(describe(*t, curl_multi_strerror(rc)))));
                continue;
            }
            uint64_t id = t->id;
            if (t->request.headTimeout.count() > 0 || t->request.bodyIdleTimeout.count() > 0) {
                watched.push_back(id);
            }
            active.emplace(id, std::move(t));
        }
        for (uint64_t id : cancelled) {
            auto node = active.extract(id);
            if (node.empty()) continue;  // already finished
            // Removing an unfinished transfer closes its connection: it is never pooled.
            curl_multi_remove_handle(multi, node.mapped()->easy.get());
            node.mapped()->Fail(noAnswer(describe(*node.mapped(), "request cancelled")));
        }
        for (uint64_t id : resumed) {
            auto found = active.find(id);
            if (found == active.end()) continue;
            Transfer& t = *found->second;
            t.paused = false;
            t.lastActivity = Clock::now();
            // May hand the held bytes over at once, and pause again.
            curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
        }

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            Transfer* t = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
            curl_multi_remove_handle(multi, easy);
            if (t == nullptr) continue;
            auto node = active.extract(t->id);
            if (node.empty()) continue;
            finishTransfer(*node.mapped(), code);
        }
        // Sleeps until a socket is ready, libcurl's next timer or a time limit of ours is due,
        // or a wake-up arrives.
        const auto due = enforceLimits(multi, active, watched);
        auto wait = std::chrono::milliseconds(10000);
        if (due != Clock::time_point::max()) {
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()),
                              std::chrono::milliseconds(0), wait);
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    for (auto& [id, t] : active) {
        curl_multi_remove_handle(multi, t->easy.get());
        t->Fail(noAnswer(describe(*t, "HTTP client stopped")));
    }
}

// The hosts that bypass a proxy: those of no_proxy (libcurl's own reading of it), and always
// the loopback host, as HTTP clients commonly do: a proxy elsewhere cannot reach our loopback.
std::string noProxyList() {
    const char* configured = std::getenv("no_proxy");
    if (configured == nullptr || *configured == '\0') configured = std::getenv("NO_PROXY");
    std::string list = configured != nullptr ? configured : "";
    if (list == "*") return list;
    if (!list.empty()) list += ',';
    list += "localhost,127.0.0.0/8,::1";
    return list;
}

// Makes the TLS verification of a connection demand `name` (a NUL-terminated text).
CURLcode expectServerName(CURL*, void* sslCtx, void* name) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(sslCtx));
    if (X509_VERIFY_PARAM_set1_host(param, static_cast<const char*>(name), 0) != 1) {
        return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
}

// Builds the easy handle of a request. Returns an error text when libcurl refuses an option.
std::optional<std::string> prepare(Transfer& t) {
    t.easy.reset(curl_easy_init());
    if (!t.easy) return "cannot create a transfer";
    CURL* h = t.easy.get();
    const Request& r = t.request;
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        if (curl_easy_setopt(h, option, value) != CURLE_OK) ok = false;
    };
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.errorBuffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, 10L);
    // The target goes out as the caller built it: "." and ".." segments are not squashed.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Bodies are passed on as they arrive; decoding is the caller's business.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    const std::string noProxy = noProxyList();
    set(CURLOPT_NOPROXY, noProxy.c_str());
    if (r.timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    if (r.connectTimeout.count() > 0) {
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectTimeout.count()));
    }
    if (!r.userAgent.empty()) set(CURLOPT_USERAGENT, r.userAgent.c_str());
    if (!r.caFile.empty()) set(CURLOPT_CAINFO, r.caFile.c_str());
    // The system's certificate folder would otherwise still be trusted beside the given ones.
    if (!r.caFile.empty() || !r.caPem.empty()) set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    if (!r.tlsServerName.empty()) {
        // libcurl checks only the URL's host; OpenSSL checks the given name during verification.
        set(CURLOPT_SSL_VERIFYHOST, 0L);
        set(CURLOPT_SSL_CTX_FUNCTION, &expectServerName);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<char*>(r.tlsServerName.c_str())));
    }
    if (!r.caPem.empty()) {
        curl_blob blob{const_cast<char*>(r.caPem.data()), r.caPem.size(), CURL_BLOB_NOCOPY};
        set(CURLOPT_CAINFO_BLOB, &blob);
    }

    const std::string method = r.method.empty() ? "GET" : r.method;
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else {
        if (method == "POST" || !r.body.empty()) {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            set(CURLOPT_POSTFIELDS, r.body.data());
        }
        if (method != "POST" && (method != "GET" || !r.body.empty())) {
            set(CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }

    // The request carries exactly the caller's fields: libcurl's own Accept, Expect and form
    // Content-Type are removed unless the caller set them.
    bool hasAccept = false, hasContentType = false;
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) {
            ok = false;
            return;
        }
        list = next;
    };
    for (const auto& header : r.headers) {
        if (equalsIgnoreCase(header.name, "Accept")) hasAccept = true;
        if (equalsIgnoreCase(header.name, "Content-Type")) hasContentType = true;
        // "Name;" is libcurl's way to send a field with an empty value.
        append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    if (!hasAccept) append("Accept:");
    if (!hasContentType) append("Content-Type:");
    append("Expect:");
    t.headerList.reset(list);
    set(CURLOPT_HTTPHEADER, list);
    if (!ok) return "invalid request options";
    return std::nullopt;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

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

// Not a coroutine itself: the returned awaitable holds the initiation and runs it when
// awaited. (Keeping the initiation out of a co_await expression also sidesteps g++ 12's double
// destruction of temporaries there.)
asio::awaitable<Outcome<Stream>> openThroughLibcurl(std::shared_ptr<Core> core, Request request) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome<Stream>)>(
        SendInitiation{std::move(core)}, asio::use_awaitable, std::move(request));
}

// The answer with its body read to the end, or to `limit` bytes (zero: no limit), like
// reading through a limit; the rest is left unread and its connection closed.
asio::awaitable<Outcome<Response>> readWhole(asio::awaitable<Outcome<Stream>> opening,
                                             size_t limit) {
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

Client::Client(unsigned transferThreads, PlainHttp plainHttp) : impl_(std::make_unique<Impl>()) {
    globalInit();
    impl_->plainHttp = plainHttp;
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

asio::awaitable<Outcome<Stream>> Client::Open(Request request) {
    if (impl_->plainHttp == PlainHttp::OwnConnections) {
        if (auto target = direct::Route(request)) {
            // A direct request belongs to its event loop and may outlive the client: its
            // continuation through libcurl holds the transfer thread's state, not the client.
            return direct::Open(std::move(request), std::move(*target),
                                [core = impl_->CoreForThisThread()](Request onward) {
                                    return openThroughLibcurl(core, std::move(onward));
                                });
        }
    }
    return openThroughLibcurl(impl_->CoreForThisThread(), std::move(request));
}

asio::awaitable<Outcome<Response>> Client::Send(Request request) {
    const size_t limit = request.maxBodyBytes;
    return readWhole(Open(std::move(request)), limit);
}

}  // namespace vesk::httpclient
