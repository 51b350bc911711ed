#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/httpclient/detail/transfer.hpp"

namespace vesk::httpclient::detail {

namespace {

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// The body as the reader sees it, on the reader's executor.
class CurlBody final : public BodyReader {
public:
    CurlBody(std::shared_ptr<Pipe> pipe, std::weak_ptr<Core> core, uint64_t id)
        : pipe_(std::move(pipe)), core_(std::move(core)), id_(id) {}
    ~CurlBody() override;
    asio::awaitable<Result<std::string_view>> Next() override;

private:
    std::shared_ptr<Pipe> pipe_;
    std::weak_ptr<Core> core_;
    uint64_t id_;
    std::string current_;
    std::optional<Signal> signal_;
};

}  // namespace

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

namespace {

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

asio::awaitable<Result<std::string_view>> CurlBody::Next() {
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
        if (ec) co_return std::unexpected(noAnswer("request cancelled"));
    }
}

}  // namespace

namespace {

Error timeLimitReached(const Transfer& t, Clock::time_point started) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    return timedOut(describe(t, fmt::format("Operation timed out after {} milliseconds", elapsed)));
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
    Error failure = code == CURLE_OPERATION_TIMEDOUT ? timedOut(describe(t, reason))
                                                     : noAnswer(describe(t, reason));
    if (!t.headDelivered && t.headersComplete && !redirectPending(t) &&
        code != CURLE_TOO_MANY_REDIRECTS) {
        t.DeliverHead();
    }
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
        t.Fail(timeLimitReached(t, t.started));
        active.erase(found);
    }
    return next;
}

}  // namespace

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

namespace {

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

}  // namespace

void submit(const std::shared_ptr<Core>& core, std::unique_ptr<Transfer> transfer) {
    transfer->core = core;
    transfer->started = Clock::now();
    if (transfer->request.headTimeout.count() > 0) {
        transfer->headDeadline = transfer->started + transfer->request.headTimeout;
    }
    if (auto error = prepare(*transfer)) {
        transfer->Finish(std::unexpected(noAnswer(describe(*transfer, *error))));
        return;
    }
    core->Queue(std::move(transfer));
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace vesk::httpclient::detail
