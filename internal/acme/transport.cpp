// Requests to the authority: the plain GET of the directory, HEAD for nonces, signed POSTs
// with the nonce pool, and the User-Agent they carry.

#include "internal/acme/detail/transport.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "internal/acme/acme.hpp"
#include "internal/log/log.hpp"

#ifndef VESK_VERSION
#define VESK_VERSION "0.0.0"
#endif

namespace vesk::acme {

// The text is put together from compile-time facts: NDEBUG picks the kind and the predefined
// macros pick the processor. A debug x86-64 build with no version set yields "vesk/0.0.0 (debug;
// linux; amd64)". Only a processor absent from the list is looked up at run time.
std::string UserAgent() {
#ifdef NDEBUG
    constexpr const char* kind = "release";
#else
    constexpr const char* kind = "debug";
#endif
#if defined(__x86_64__)
    const std::string processor = "amd64";
#elif defined(__aarch64__)
    const std::string processor = "arm64";
#elif defined(__i386__)
    const std::string processor = "386";
#elif defined(__arm__)
    const std::string processor = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    const std::string processor = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const std::string processor = "ppc64le";
#elif defined(__s390x__)
    const std::string processor = "s390x";
#else
    utsname u{};
    const std::string processor = uname(&u) == 0 ? u.machine : "unknown";
#endif
    return std::string("vesk/") + VESK_VERSION + " (" + kind + "; linux; " + processor + ")";
}

}  // namespace vesk::acme

namespace vesk::acme::detail {

using namespace std::chrono_literals;

// Suspends the coroutine on its own executor, so the thread stays free for other work. A cancelled
// wait throws out of the co_await, as use_awaitable reports errors by exception.
asio::awaitable<void> sleepFor(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Scales by a factor from 0.5 up to 1.5, so 200ms becomes 100ms to 300ms and clients that failed
// together don't retry together. The generator is per thread because it has no locking of its own.
Clock::duration randomized(Clock::duration d) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> dist(0.5, 1.5);
    return std::chrono::duration_cast<Clock::duration>(d * dist(rng));
}

// A missing key and a value of another type both give an empty string, so callers can't tell them
// from a field that is really empty.
std::string str(const json::object& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
}

// Parse errors arrive through the error code instead of an exception. Valid JSON that is an array
// or a bare value fails too.
Result<json::object> parseObject(std::string_view body) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return Fail(ec.message());
    if (!v.is_object()) return Fail("the answer is no JSON object");
    return std::move(v.get_object());
}

Transport::Transport(detail::TrustSettings trust, httpclient::Client& http)
    : trust_(std::move(trust)), http_(http), userAgent_(UserAgent()) {}

httpclient::Request Transport::request(std::string method, std::string url) const {
    httpclient::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.timeout = 120s;
    r.connectTimeout = 30s;
    r.userAgent = userAgent_;
    r.caPem = trust_.caPem;
    r.tlsServerName = trust_.serverName;
    return r;
}

asio::awaitable<Result<httpclient::Response>> Transport::send(httpclient::Request r) {
    // Copied before the request is moved into Send, because the problem report below still needs
    // both.
    const std::string method = r.method;
    const std::string url = r.url;
    auto outcome = co_await http_.Send(std::move(r));
    if (!outcome) co_return Fail(outcome.error().message);
    // Only 400 and above turns into an error here; a redirect status would reach the caller as a
    // success.
    if (outcome->status >= 400) {
        co_return std::unexpected(ProblemFromAnswer(*outcome, method, url));
    }
    co_return std::move(*outcome);
}

void Transport::pushNonce(std::string nonce) {
    std::lock_guard lock(nonceMutex_);
    nonces_.push_back(std::move(nonce));
}

asio::awaitable<Result<std::string>> Transport::nonce(const std::string& newNonceUrl) {
    {
        // The lock ends with this block, before the HEAD below suspends. A std::mutex held across
        // co_await could be released on another thread, which is undefined.
        std::lock_guard lock(nonceMutex_);
        if (!nonces_.empty()) {
            // The newest nonce goes first, as it is the least likely to have expired. It leaves
            // the pool under the lock, so two concurrent posts can't sign with the same one.
            std::string n = std::move(nonces_.back());
            nonces_.pop_back();
            co_return n;
        }
    }
    auto answer = co_await send(request("HEAD", newNonceUrl));
    if (!answer) {
        co_return Fail("failed to get nonce from HTTP HEAD: " + answer.error().message);
    }
    auto header = answer->Header("Replay-Nonce");
    if (!header || header->empty()) {
        co_return Fail("server did not respond with a proper nonce header");
    }
    // Handed straight to the caller and not pooled, since it is about to be spent.
    co_return std::string(*header);
}

asio::awaitable<Result<httpclient::Response>> Transport::post(const pki::Key& key, std::string kid,
                                                              const std::string& newNonceUrl,
                                                              std::string url,
                                                              std::optional<std::string> payload,
                                                              size_t maxBodyBytes) {
    auto answer = co_await postAnswer(key, kid, newNonceUrl, url, std::move(payload), maxBodyBytes);
    if (!answer) co_return answer;
    // Checked before the size, so an oversized error answer is still reported as the server's
    // problem.
    if (answer->status >= 400) {
        co_return std::unexpected(ProblemFromAnswer(*answer, "POST", url));
    }
    // With a limit of 1000, postOnce lets 1001 bytes through: a body of 1000 passes and one of
    // 1001 fails here. Zero skips the check.
    if (maxBodyBytes != 0 && answer->body.size() > maxBodyBytes) {
        co_return Fail("http: request body too large");
    }
    co_return answer;
}

// Repeats postOnce only while the server rejects the nonce. Any other answer goes back as it came,
// error statuses included, so the caller has to check the status; a failed send ends the loop at
// once.
asio::awaitable<Result<httpclient::Response>> Transport::postAnswer(
    const pki::Key& key, std::string kid, const std::string& newNonceUrl, std::string url,
    std::optional<std::string> payload, size_t maxBodyBytes) {
    const auto start = Clock::now();
    Clock::duration interval = 200ms;
    for (;;) {
        // The payload is passed by reference and not moved, because a later round has to sign it
        // again.
        auto answer = co_await postOnce(key, kid, newNonceUrl, url, payload, maxBodyBytes);
        if (!answer || answer->status < 400) co_return answer;
        const Error problem = ProblemFromAnswer(*answer, "POST", url);
        if (problem.kind != Error::Kind::BadNonce) co_return answer;
        // Tested before the pause, so the last attempt may start somewhat after 20s. The caller
        // then gets the bad-nonce answer itself.
        if (Clock::now() - start > 20s) co_return answer;
        log::Plain("[INFO] retry due to: {}", problem.message);
        co_await sleepFor(randomized(interval));
        // The base grows 200, 300, 450, 675ms and so on up to 5s. Randomness touches only the
        // sleep, so it doesn't build up in the base.
        interval = std::min<Clock::duration>(interval * 3 / 2, 5s);
    }
}

asio::awaitable<Result<httpclient::Response>> Transport::postOnce(
    const pki::Key& key, const std::string& kid, const std::string& newNonceUrl,
    const std::string& url, const std::optional<std::string>& payload, size_t maxBodyBytes) {
    auto n = co_await nonce(newNonceUrl);
    if (!n) co_return std::unexpected(n.error());
    // Nonce and URL both go into the signature, so each attempt needs a newly signed body;
    // resending the old one would repeat a spent nonce.
    auto jws = detail::SignJws(key, url, *n, kid, payload);
    if (!jws) co_return Fail(jws.error().message);
    httpclient::Request r = request("POST", url);
    r.headers.push_back({"Content-Type", "application/jose+json"});
    r.body = std::move(*jws);
    // One byte beyond the limit tells a cut answer from one that fits exactly.
    if (maxBodyBytes != 0) r.maxBodyBytes = maxBodyBytes + 1;
    auto outcome = co_await http_.Send(std::move(r));
    if (!outcome) co_return Fail(outcome.error().message);
    // Done whatever the status, so a rejected post also refills the pool and the retry can usually
    // skip the HEAD.
    if (auto fresh = outcome->Header("Replay-Nonce"); fresh && !fresh->empty()) {
        pushNonce(std::string(*fresh));
    }
    co_return outcome;
}

}  // namespace vesk::acme::detail
