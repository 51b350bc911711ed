// The ACME client: transport with JWS and the nonce pool, registration, and the obtain
// operation. Every wait is a co_await on an asio timer or on the asynchronous HTTP client; an
// issuance runs on a strand of its own, so its helpers share its state without locks.

#include <arpa/inet.h>
#include <fmt/chrono.h>
#include <idn2.h>
#include <openssl/x509.h>
#include <sys/utsname.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "internal/acme/acme.hpp"
#include "internal/acme/internal.hpp"
#include "internal/log/log.hpp"

#ifndef VESK_VERSION
#define VESK_VERSION "0.0.0"
#endif

namespace vesk::acme {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

namespace {

// A failure inside the exchange. Beside the text, it says whether it was the authority's
// badNonce (the request may be repeated) and the problem's status (a 409 registration is fine).
struct Failure {
    std::string message;
    bool badNonce = false;
    long status = 0;
    std::string location;  // the answer's "Location", for a 409 registration
};
template <typename T>
using Res = std::expected<T, Failure>;

std::unexpected<Failure> failure(std::string message) {
    return std::unexpected(Failure{std::move(message), false, 0, {}});
}

asio::awaitable<void> sleepFor(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// A duration spread randomly over [d/2, 3d/2], like the usual exponential back-off.
Clock::duration randomized(Clock::duration d) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> dist(0.5, 1.5);
    return std::chrono::duration_cast<Clock::duration>(d * dist(rng));
}

std::string str(const json::object& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
}

Res<json::object> parseObject(std::string_view body) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return failure(ec.message());
    if (!v.is_object()) return failure("the answer is no JSON object");
    return std::move(v.get_object());
}

std::optional<detail::Problem> embeddedProblem(const json::object& obj) {
    auto it = obj.find("error");
    if (it == obj.end() || !it->value().is_object()) return std::nullopt;
    const json::object& e = it->value().get_object();
    detail::Problem p;
    p.type = str(e, "type");
    p.detail = str(e, "detail");
    p.instance = str(e, "instance");
    if (auto s = e.find("status"); s != e.end() && s->value().is_int64()) {
        p.status = static_cast<long>(s->value().get_int64());
    }
    if (auto subs = e.find("subproblems"); subs != e.end() && subs->value().is_array()) {
        for (const json::value& sub : subs->value().get_array()) {
            if (sub.is_object()) {
                p.subproblems.push_back(
                    {str(sub.get_object(), "type"), str(sub.get_object(), "detail")});
            }
        }
    }
    return p;
}

struct Directory {
    std::string newNonce;
    std::string newAccount;
    std::string newOrder;
};

// Requests to the authority: the plain GET of the directory, HEAD for nonces and signed POSTs.
class Transport {
public:
    Transport(detail::TrustSettings trust, httpclient::Client& http)
        : http_(http), trust_(std::move(trust)), userAgent_(UserAgent()) {}

    httpclient::Request request(std::string method, std::string url) const {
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

    // A plain request; a status of 400 or more is the answer's problem.
    asio::awaitable<Res<httpclient::Response>> send(httpclient::Request r) {
        const std::string method = r.method;
        const std::string url = r.url;
        auto outcome = co_await http_.Send(std::move(r));
        if (!outcome) co_return failure(outcome.error().message);
        if (outcome->status >= 400) {
            detail::ProblemError p =
                detail::ProblemFromAnswer(outcome->status, method, url, outcome->body);
            co_return std::unexpected(
                Failure{p.message, p.type == "urn:ietf:params:acme:error:badNonce", p.status, {}});
        }
        co_return std::move(*outcome);
    }

    void pushNonce(std::string nonce) {
        std::lock_guard lock(nonceMutex_);
        nonces_.push_back(std::move(nonce));
    }

    asio::awaitable<Res<std::string>> nonce(const std::string& newNonceUrl) {
        {
            std::lock_guard lock(nonceMutex_);
            if (!nonces_.empty()) {
                std::string n = std::move(nonces_.back());
                nonces_.pop_back();
                co_return n;
            }
        }
        auto answer = co_await send(request("HEAD", newNonceUrl));
        if (!answer) {
            co_return failure("failed to get nonce from HTTP HEAD: " + answer.error().message);
        }
        auto header = answer->Header("Replay-Nonce");
        if (!header || header->empty()) {
            co_return failure("server did not respond with a proper nonce header");
        }
        co_return std::string(*header);
    }

    // One signed POST (payload nullopt: POST-as-GET), repeated with a fresh nonce while the
    // authority answers badNonce: back-off from 200 ms, at most 5 s apart, 20 s in all.
    asio::awaitable<Res<httpclient::Response>> post(const pki::Key& key, std::string kid,
                                                    const std::string& newNonceUrl, std::string url,
                                                    std::optional<std::string> payload,
                                                    size_t maxBodyBytes = 0) {
        const auto start = Clock::now();
        Clock::duration interval = 200ms;
        for (;;) {
            auto answer = co_await postOnce(key, kid, newNonceUrl, url, payload, maxBodyBytes);
            if (answer || !answer.error().badNonce) co_return answer;
            if (Clock::now() - start > 20s) co_return answer;
            log::Plain("[INFO] retry due to: {}", answer.error().message);
            co_await sleepFor(randomized(interval));
            interval = std::min<Clock::duration>(interval * 3 / 2, 5s);
        }
    }

private:
    asio::awaitable<Res<httpclient::Response>> postOnce(const pki::Key& key, const std::string& kid,
                                                        const std::string& newNonceUrl,
                                                        const std::string& url,
                                                        const std::optional<std::string>& payload,
                                                        size_t maxBodyBytes) {
        auto n = co_await nonce(newNonceUrl);
        if (!n) co_return std::unexpected(n.error());
        auto jws = detail::SignJws(key, url, *n, kid, payload);
        if (!jws) co_return failure(jws.error().message);
        httpclient::Request r = request("POST", url);
        r.headers.push_back({"Content-Type", "application/jose+json"});
        r.body = std::move(*jws);
        // One byte beyond the limit tells a cut answer from one that fits exactly.
        if (maxBodyBytes != 0) r.maxBodyBytes = maxBodyBytes + 1;
        auto outcome = co_await http_.Send(std::move(r));
        if (!outcome) co_return failure(outcome.error().message);
        if (auto fresh = outcome->Header("Replay-Nonce"); fresh && !fresh->empty()) {
            pushNonce(std::string(*fresh));
        }
        if (outcome->status >= 400) {
            detail::ProblemError p =
                detail::ProblemFromAnswer(outcome->status, "POST", url, outcome->body);
            auto location = outcome->Header("Location");
            co_return std::unexpected(Failure{p.message,
                                              p.type == "urn:ietf:params:acme:error:badNonce",
                                              p.status, std::string(location.value_or(""))});
        }
        if (maxBodyBytes != 0 && outcome->body.size() > maxBodyBytes) {
            co_return failure("http: request body too large");
        }
        co_return std::move(*outcome);
    }

    httpclient::Client& http_;
    detail::TrustSettings trust_;
    std::string userAgent_;
    std::mutex nonceMutex_;
    std::vector<std::string> nonces_;  // guarded by nonceMutex_; the newest is handed out first
};

// CPU-heavy work (RSA key generation) runs here instead of on an I/O thread.
asio::thread_pool& workPool() {
    static auto* pool = new asio::thread_pool(2);
    return *pool;
}

struct Identifier {
    std::string type;
    std::string value;
};

struct Challenge {
    std::string type;
    std::string url;
    std::string token;
    std::string status;
    std::optional<detail::Problem> error;
};

struct Authorization {
    std::string url;
    std::string status;
    Identifier identifier;
    bool wildcard = false;
    std::vector<Challenge> challenges;

    std::string domain() const { return wildcard ? "*." + identifier.value : identifier.value; }
};

struct Order {
    std::string location;
    std::string status;
    std::vector<Identifier> identifiers;
    std::vector<std::string> authorizations;
    std::string finalize;
    std::string certificate;
    std::optional<detail::Problem> error;
};

Order orderFrom(const json::object& o, std::string location) {
    Order order;
    order.location = std::move(location);
    order.status = str(o, "status");
    order.finalize = str(o, "finalize");
    order.certificate = str(o, "certificate");
    order.error = embeddedProblem(o);
    if (auto it = o.find("identifiers"); it != o.end() && it->value().is_array()) {
        for (const json::value& id : it->value().get_array()) {
            if (id.is_object()) {
                order.identifiers.push_back(
                    {str(id.get_object(), "type"), str(id.get_object(), "value")});
            }
        }
    }
    if (auto it = o.find("authorizations"); it != o.end() && it->value().is_array()) {
        for (const json::value& url : it->value().get_array()) {
            if (url.is_string()) order.authorizations.emplace_back(url.get_string());
        }
    }
    return order;
}

Challenge challengeFrom(const json::object& c) {
    return {str(c, "type"), str(c, "url"), str(c, "token"), str(c, "status"), embeddedProblem(c)};
}

Authorization authorizationFrom(const json::object& a, std::string url) {
    Authorization authz;
    authz.url = std::move(url);
    authz.status = str(a, "status");
    if (auto it = a.find("identifier"); it != a.end() && it->value().is_object()) {
        authz.identifier = {str(it->value().get_object(), "type"),
                            str(it->value().get_object(), "value")};
    }
    if (auto it = a.find("wildcard"); it != a.end() && it->value().is_bool()) {
        authz.wildcard = it->value().get_bool();
    }
    if (auto it = a.find("challenges"); it != a.end() && it->value().is_array()) {
        for (const json::value& c : it->value().get_array()) {
            if (c.is_object()) authz.challenges.push_back(challengeFrom(c.get_object()));
        }
    }
    return authz;
}

bool isIpAddress(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The ASCII form of a host name (IDNA 2008, Punycode); ASCII names pass unchanged.
Result<std::string> toAscii(const std::string& name) {
    if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) {
        return name;
    }
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
        rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
    }
    if (rc != IDN2_OK) return Fail(std::string("idna: ") + idn2_strerror(rc));
    std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
    return std::string(out);
}

// RFC 3339 in UTC with the fraction of a second when there is one, as order requests carry it.
std::string rfc3339(std::chrono::system_clock::time_point t) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}",
                                  fmt::gmtime(std::chrono::system_clock::to_time_t(secs)));
    if (nanos != 0) {
        std::string frac = fmt::format("{:09d}", nanos);
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out + "Z";
}

std::string joined(const std::vector<std::string>& names, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += sep;
        out += names[i];
    }
    return out;
}

asio::awaitable<Result<pki::Key>> generateRsaKey() { co_return pki::GenerateRsaKey(2048); }

class Client final : public AcmeClient, public std::enable_shared_from_this<Client> {
public:
    Client(AcmeAccount account, Directory directory, std::shared_ptr<Transport> transport)
        : account_(std::move(account)),
          directory_(std::move(directory)),
          transport_(std::move(transport)) {
        if (account_.Registration) kid_ = account_.Registration->uri;
    }

    asio::awaitable<Result<ObtainResult>> Obtain(ObtainRequest request) override {
        auto executor = co_await asio::this_coro::executor;
        auto self = shared_from_this();
        co_return co_await asio::co_spawn(asio::make_strand(executor),
                                          runObtain(std::move(self), std::move(request)),
                                          asio::use_awaitable);
    }

    void SetChallengeResponder(std::shared_ptr<ChallengeResponder> responder) override {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }

    const AcmeAccount& Account() const override { return account_; }

    // Registration (RFC 8555 section 7.3); a 409 answer is an existing account and no error.
    asio::awaitable<Res<RegistrationResource>> Register() {
        json::object payload;
        if (!account_.Email.empty()) {
            log::Plain("[INFO] acme: Registering account for {}", account_.Email);
            payload["contact"] = json::array{json::value("mailto:" + account_.Email)};
        }
        payload["termsOfServiceAgreed"] = true;
        auto answer = co_await post(directory_.newAccount, json::serialize(payload));
        RegistrationResource reg;
        if (!answer) {
            if (answer.error().status != 409) co_return std::unexpected(answer.error());
            reg.uri = answer.error().location;
            co_return reg;
        }
        if (auto location = answer->Header("Location")) reg.uri = std::string(*location);
        auto body = parseObject(answer->body);
        if (!body) co_return std::unexpected(body.error());
        reg.body.status = str(*body, "status");
        reg.body.orders = str(*body, "orders");
        if (auto it = body->find("contact"); it != body->end() && it->value().is_array()) {
            for (const json::value& c : it->value().get_array()) {
                if (c.is_string()) reg.body.contact.emplace_back(c.get_string());
            }
        }
        if (auto it = body->find("termsOfServiceAgreed");
            it != body->end() && it->value().is_bool()) {
            reg.body.termsOfServiceAgreed = it->value().get_bool();
        }
        if (auto it = body->find("onlyReturnExisting");
            it != body->end() && it->value().is_bool()) {
            reg.body.onlyReturnExisting = it->value().get_bool();
        }
        if (auto it = body->find("externalAccountBinding");
            it != body->end() && !it->value().is_null()) {
            reg.body.externalAccountBinding = json::serialize(it->value());
        }
        co_return reg;
    }

    // Keeps the client alive for the whole issuance.
    static asio::awaitable<Result<ObtainResult>> runObtain(std::shared_ptr<Client> self,
                                                           ObtainRequest request) {
        co_return co_await self->obtain(std::move(request));
    }

    void SetRegistration(RegistrationResource reg) {
        kid_ = reg.uri;
        account_.Registration = std::move(reg);
    }

private:
    asio::awaitable<Res<httpclient::Response>> post(std::string url,
                                                    std::optional<std::string> payload,
                                                    size_t maxBodyBytes = 0) {
        co_return co_await transport_->post(account_.Key, kid_, directory_.newNonce, std::move(url),
                                            std::move(payload), maxBodyBytes);
    }

    asio::awaitable<Res<Authorization>> getAuthorization(std::string url) {
        auto answer = co_await post(url, std::nullopt);
        if (!answer) co_return std::unexpected(answer.error());
        auto body = parseObject(answer->body);
        if (!body) co_return std::unexpected(body.error());
        co_return authorizationFrom(*body, std::move(url));
    }

    asio::awaitable<Res<Order>> getOrder(std::string url) {
        auto answer = co_await post(url, std::nullopt);
        if (!answer) co_return std::unexpected(answer.error());
        auto body = parseObject(answer->body);
        if (!body) co_return std::unexpected(body.error());
        co_return orderFrom(*body, std::move(url));
    }

    std::string keyAuthorization(const std::string& token) const {
        auto thumbprint = pki::JwkThumbprint(account_.Key);
        return token + "." + pki::EncodeBase64Url(thumbprint ? *thumbprint : std::string());
    }

    std::shared_ptr<ChallengeResponder> responder() {
        std::lock_guard lock(mutex_);
        return responder_;
    }

    // Step 3: every authorisation of the order, fetched side by side, started 55555555 ns
    // apart so that a burst stays under the authority's request rate.
    asio::awaitable<Res<std::vector<Authorization>>> getAuthorizations(const Order& order) {
        auto strand = co_await asio::this_coro::executor;
        const size_t n = order.authorizations.size();
        std::vector<std::optional<Res<Authorization>>> results(n);
        auto pending = std::make_shared<size_t>(n);
        asio::steady_timer allDone(strand, Clock::time_point::max());
        auto self = shared_from_this();
        for (size_t i = 0; i < n; ++i) {
            co_await sleepFor(std::chrono::nanoseconds(55555555));
            asio::co_spawn(
                strand, self->getAuthorization(order.authorizations[i]),
                [&results, &allDone, pending, i](std::exception_ptr e, Res<Authorization> r) {
                    if (e) r = failure("authorization fetch failed");
                    results[i] = std::move(r);
                    if (--*pending == 0) allDone.cancel();
                });
        }
        while (*pending != 0) {
            co_await allDone.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        for (size_t i = 0; i < n; ++i) {
            const std::string name = i < order.identifiers.size() ? order.identifiers[i].value : "";
            log::Plain("[INFO] [{}] AuthURL: {}", name, order.authorizations[i]);
        }
        std::map<std::string, std::string> failures;
        std::vector<Authorization> authz;
        for (size_t i = 0; i < n; ++i) {
            if (*results[i]) {
                authz.push_back(std::move(**results[i]));
            } else {
                const std::string name =
                    i < order.identifiers.size() ? order.identifiers[i].value : "";
                failures[name] = results[i]->error().message;
            }
        }
        if (!failures.empty()) co_return failure(failureText(failures));
        co_return authz;
    }

    static std::string failureText(const std::map<std::string, std::string>& failures) {
        std::string msg = "error: one or more domains had a problem:\n";
        for (const auto& [name, error] : failures) msg += "[" + name + "] " + error + "\n";
        return msg;
    }

    // Step 7: give back what the order holds, so a failed issuance does not leave pending
    // authorisations at the authority.
    asio::awaitable<void> deactivateAuthorizations(const Order& order) {
        for (const std::string& url : order.authorizations) {
            auto authz = co_await getAuthorization(url);
            if (!authz) {
                log::Plain("[INFO] Unable to get the authorization for: {}", url);
                continue;
            }
            if (authz->status == "valid") {
                log::Plain("[INFO] Skipping deactivating of valid auth: {}", url);
                continue;
            }
            log::Plain("[INFO] Deactivating auth: {}", url);
            auto answer = co_await post(url, std::string(R"({"status":"deactivated"})"));
            if (!answer) log::Plain("[INFO] Unable to deactivate the authorization: {}", url);
        }
    }

    static Res<bool> authorizationDone(const Authorization& authz) {
        const std::string& s = authz.status;
        if (s == "valid") return true;
        if (s == "pending" || s == "processing") return false;
        if (s == "deactivated" || s == "expired" || s == "revoked") {
            return failure("the authorization state " + s);
        }
        if (s == "invalid") {
            for (const Challenge& c : authz.challenges) {
                if (c.status == "invalid" && c.error) return failure(c.error->Text());
            }
            return failure("the authorization state " + s);
        }
        return failure("the server returned an unexpected state");
    }

    // Step 5 for one name: present, trigger, poll the authorisation until it is decided.
    asio::awaitable<Res<void>> solveHttp01(const Authorization& authz, const Challenge& chal,
                                           std::shared_ptr<ChallengeResponder> responder) {
        const std::string domain = authz.domain();
        log::Plain("[INFO] [{}] acme: Trying to solve HTTP-01", domain);
        const std::string keyAuth = keyAuthorization(chal.token);
        auto presented = co_await responder->Present(authz.identifier.value, chal.token, keyAuth);
        if (!presented) {
            co_return failure("[" + domain +
                              "] acme: error presenting token: " + presented.error().message);
        }
        auto result = co_await validate(domain, chal);
        co_await responder->CleanUp(chal.token);
        co_return result;
    }

    asio::awaitable<Res<void>> validate(const std::string& domain, const Challenge& chal) {
        auto answer = co_await post(chal.url, std::string("{}"));
        if (!answer) co_return failure("failed to initiate challenge: " + answer.error().message);
        auto body = parseObject(answer->body);
        if (!body) co_return failure("failed to initiate challenge: " + body.error().message);
        const Challenge started = challengeFrom(*body);
        if (started.status == "valid") {
            log::Plain("[INFO] [{}] The server validated our request", domain);
            co_return Res<void>{};
        }
        if (started.status == "invalid") {
            co_return failure(started.error ? started.error->Text()
                                            : std::string("the challenge state invalid"));
        }
        if (started.status != "pending" && started.status != "processing") {
            co_return failure("the server returned an unexpected state");
        }

        long retryAfter = 5;
        if (auto header = answer->Header("Retry-After")) {
            try {
                size_t used = 0;
                const std::string text(*header);
                const long v = std::stol(text, &used);
                if (used == text.size()) retryAfter = v;
            } catch (const std::exception&) {
            }
        }
        const std::vector<std::string> up = detail::LinksWithRelation(*answer, "up");
        const std::string authzUrl = up.empty() ? std::string() : up.front();
        const Clock::duration initial = std::chrono::seconds(retryAfter);
        const Clock::duration maxInterval = initial * 10;
        const Clock::duration maxElapsed = initial * 100;
        Clock::duration interval = initial;
        const auto start = Clock::now();
        for (;;) {
            auto authz = co_await getAuthorization(authzUrl);
            if (!authz) co_return std::unexpected(authz.error());
            auto done = authorizationDone(*authz);
            if (!done) co_return std::unexpected(done.error());
            if (*done) {
                log::Plain("[INFO] [{}] The server validated our request", domain);
                co_return Res<void>{};
            }
            if (Clock::now() - start > maxElapsed) {
                co_return failure("the server didn't respond to our request");
            }
            co_await sleepFor(randomized(interval));
            interval = std::min<Clock::duration>(interval * 3 / 2, maxInterval);
        }
    }

    // Steps 4 and 5: choose a solver per name and solve one name after another.
    asio::awaitable<std::map<std::string, std::string>> solve(
        std::vector<Authorization> authorizations) {
        std::map<std::string, std::string> failures;
        std::vector<std::pair<Authorization, Challenge>> chosen;
        auto http01 = responder();
        for (Authorization& authz : authorizations) {
            const std::string domain = authz.domain();
            if (authz.status == "valid") {
                log::Plain("[INFO] [{}] acme: authorization already valid; skipping challenge",
                           domain);
                continue;
            }
            std::stable_sort(
                authz.challenges.begin(), authz.challenges.end(),
                [](const Challenge& a, const Challenge& b) { return a.type > b.type; });
            const Challenge* pick = nullptr;
            for (const Challenge& c : authz.challenges) {
                if (c.type == "http-01" && http01) {
                    log::Plain("[INFO] [{}] acme: use {} solver", domain, c.type);
                    pick = &c;
                    break;
                }
                log::Plain("[INFO] [{}] acme: Could not find solver for: {}", domain, c.type);
            }
            if (pick == nullptr) {
                failures[domain] = "[" + domain + "] acme: could not determine solvers";
                continue;
            }
            chosen.emplace_back(authz, *pick);
        }
        for (const auto& [authz, chal] : chosen) {
            auto solved = co_await solveHttp01(authz, chal, http01);
            if (!solved) failures[authz.domain()] = solved.error().message;
        }
        co_return failures;
    }

    // Steps 12 and 13: the certificate and its "alternate" chains (fetched, not used).
    struct Chain {
        std::string url;
        std::string certificate;  // as received: the server certificate, then its issuers
        std::string issuer;       // everything after the first PEM block
    };

    // The certificate's default chain first, then every chain its answer links as "alternate".
    asio::awaitable<Res<std::vector<Chain>>> download(const std::string& url) {
        if (url.empty()) co_return failure("certificate[get]: empty URL");
        constexpr size_t kMaxBody = 1048576;
        auto answer = co_await post(url, std::nullopt, kMaxBody);
        if (!answer) co_return std::unexpected(answer.error());
        std::vector<Chain> chains;
        chains.push_back({url, answer->body, issuerChainOf(answer->body)});
        for (const std::string& alternate : detail::LinksWithRelation(*answer, "alternate")) {
            auto alt = co_await post(alternate, std::nullopt, kMaxBody);
            if (!alt) co_return std::unexpected(alt.error());
            chains.push_back({alternate, alt->body, issuerChainOf(alt->body)});
        }
        co_return chains;
    }

    // True when the topmost certificate of an issuer chain was issued by `name` (common name).
    static bool issuedBy(const std::string& issuerPem, const std::string& name) {
        auto chain = pki::ParseCertificateChainPem(issuerPem);
        if (!chain || chain->empty()) return false;
        char cn[1024] = {};
        X509_NAME* issuer = X509_get_issuer_name(chain->back().get());
        if (X509_NAME_get_text_by_NID(issuer, NID_commonName, cn, sizeof cn) < 0) return false;
        return name == cn;
    }

    // Everything after the first PEM block: the issuer chain the authority bundled.
    static std::string issuerChainOf(const std::string& pem) {
        const size_t begin = pem.find("-----BEGIN ");
        if (begin == std::string::npos) return pem;
        size_t end = pem.find("-----END ", begin);
        if (end == std::string::npos) return pem;
        end = pem.find("-----", end + 9);
        if (end == std::string::npos) return pem;
        end += 5;
        // The block's line ends belong to it.
        while (end < pem.size() &&
               (pem[end] == '\r' || pem[end] == '\n' || pem[end] == ' ' || pem[end] == '\t')) {
            if (pem[end] == '\n') {
                ++end;
                break;
            }
            ++end;
        }
        return pem.substr(end);
    }

    // Takes the order's certificate into `result` once the order is valid; false while it is not
    // yet.
    asio::awaitable<Res<bool>> takeCertificate(const Order& o, const ObtainRequest& request,
                                               ObtainResult& result) {
        if (o.status == "invalid") {
            co_return failure(o.error ? o.error->Text() : std::string("the order state invalid"));
        }
        if (o.status != "valid") co_return false;
        auto chains = co_await download(o.certificate);
        if (!chains) co_return std::unexpected(chains.error());
        auto take = [&](const Chain& c) {
            result.certUrl = c.url;
            result.issuerCertificate = c.issuer;
            result.certificate =
                request.bundle ? c.certificate
                               : c.certificate.substr(0, c.certificate.size() - c.issuer.size());
        };
        take(chains->front());
        if (!request.preferredChain.empty()) {
            for (const Chain& c : *chains) {
                if (issuedBy(c.issuer, request.preferredChain)) {
                    take(c);
                    log::Plain(
                        "[INFO] [{}] Server responded with a certificate for the preferred "
                        "certificate chains {}.",
                        result.domain, log::Quote(request.preferredChain));
                    co_return true;
                }
            }
        }
        log::Plain("[INFO] [{}] Server responded with a certificate.", result.domain);
        co_return true;
    }

    // Steps 8 to 13.
    asio::awaitable<Res<ObtainResult>> getForOrder(const std::vector<std::string>& domains,
                                                   const Order& order,
                                                   const ObtainRequest& request) {
        pki::Key key;
        std::string keyPem;
        if (!request.privateKeyPem.empty()) {
            auto parsed = pki::ParsePrivateKeyPem(request.privateKeyPem);
            if (!parsed) co_return failure(parsed.error().message);
            key = std::move(*parsed);
            keyPem = request.privateKeyPem;
        } else {
            auto generated =
                co_await asio::co_spawn(workPool(), generateRsaKey(), asio::use_awaitable);
            if (!generated) co_return failure(generated.error().message);
            key = std::move(*generated);
            auto pem = pki::EncodePkcs1Pem(key);
            if (!pem) co_return failure(pem.error().message);
            keyPem = std::move(*pem);
        }

        const std::string commonName = domains.front();
        std::vector<std::string> dnsNames, ipAddresses;
        auto add = [&](const std::string& name) {
            (isIpAddress(name) ? ipAddresses : dnsNames).push_back(name);
        };
        add(commonName);
        for (const Identifier& id : order.identifiers) {
            if (id.value != commonName) add(id.value);
        }
        auto csr = pki::CreateCsrDer(key, commonName, dnsNames, ipAddresses);
        if (!csr) co_return failure(csr.error().message);

        json::object payload;
        payload["csr"] = pki::EncodeBase64Url(*csr);
        auto finalized = co_await post(order.finalize, json::serialize(payload));
        if (!finalized) co_return std::unexpected(finalized.error());
        auto body = parseObject(finalized->body);
        if (!body) co_return std::unexpected(body.error());
        Order current = orderFrom(*body, order.location);

        ObtainResult result;
        result.domain = commonName;
        result.certUrl = current.certificate;
        result.privateKey = keyPem;

        if (current.status == "valid") {
            auto done = co_await takeCertificate(current, request, result);
            if (!done) co_return std::unexpected(done.error());
            if (*done) co_return result;
        } else if (current.status == "invalid") {
            auto done = co_await takeCertificate(current, request, result);
            co_return std::unexpected(done.error());
        }

        const Clock::duration timeout = 30s;
        const Clock::duration interval = timeout / 60;
        log::Plain("[INFO] Wait for {} [timeout: {}, interval: {}]", "certificate",
                   log::FormatDuration(timeout), log::FormatDuration(interval));
        const auto deadline = Clock::now() + timeout;
        std::optional<std::string> lastError;
        for (;;) {
            if (Clock::now() >= deadline) {
                if (!lastError) co_return failure("certificate: time limit exceeded");
                co_return failure("certificate: time limit exceeded: last error: " + *lastError);
            }
            auto polled = co_await getOrder(order.location);
            if (polled) {
                auto done = co_await takeCertificate(*polled, request, result);
                if (done && *done) co_return result;
                if (!done) lastError = done.error().message;
            } else {
                lastError = polled.error().message;
            }
            co_await sleepFor(interval);
        }
    }

    asio::awaitable<Result<ObtainResult>> obtain(ObtainRequest request) {
        if (request.domains.empty()) co_return Fail("no domains to obtain a certificate for");
        // The request signing below has no TLS Feature extension to offer.
        if (request.mustStaple) co_return Fail("OCSP must-staple is not supported");
        std::vector<std::string> domains;
        for (const std::string& name : request.domains) {
            auto ascii = toAscii(name);
            if (!ascii) {
                log::Plain("[INFO] skip domain {}: unable to sanitize (punnycode): {}",
                           log::Quote(name), ascii.error().message);
                continue;
            }
            domains.push_back(std::move(*ascii));
        }
        if (request.bundle) {
            log::Plain("[INFO] [{}] acme: Obtaining bundled SAN certificate",
                       joined(domains, ", "));
        } else {
            log::Plain("[INFO] [{}] acme: Obtaining SAN certificate", joined(domains, ", "));
        }

        json::array identifiers;
        for (const std::string& name : domains) {
            identifiers.push_back(
                json::object{{"type", isIpAddress(name) ? "ip" : "dns"}, {"value", name}});
        }
        json::object payload{{"identifiers", std::move(identifiers)}};
        if (request.notBefore) payload["notBefore"] = rfc3339(*request.notBefore);
        if (request.notAfter) payload["notAfter"] = rfc3339(*request.notAfter);
        auto created = co_await post(directory_.newOrder, json::serialize(payload));
        if (!created) co_return Fail(created.error().message);
        auto body = parseObject(created->body);
        if (!body) co_return Fail(body.error().message);
        auto location = created->Header("Location");
        const Order order = orderFrom(*body, location ? std::string(*location) : std::string());

        auto authorizations = co_await getAuthorizations(order);
        if (!authorizations) {
            co_await deactivateAuthorizations(order);
            co_return Fail(authorizations.error().message);
        }
        std::vector<Authorization> authz = *authorizations;
        auto failures = co_await solve(std::move(*authorizations));
        if (!failures.empty()) {
            co_await deactivateAuthorizations(order);
            co_return Fail(failureText(failures));
        }
        log::Plain("[INFO] [{}] acme: Validations succeeded; requesting certificates",
                   joined(domains, ", "));

        if (domains.empty()) co_return Fail("no domains to obtain a certificate for");
        auto result = co_await getForOrder(domains, order, request);
        if (!result) {
            std::vector<std::string> lines;
            std::map<std::string, bool> seen;
            for (const Authorization& a : authz) {
                if (seen.emplace(a.domain(), true).second) {
                    lines.push_back(a.domain() + ": " + result.error().message);
                }
            }
            co_return Fail("error: one or more domains had a problem:\n" + joined(lines, "\n"));
        }
        if (request.alwaysDeactivateAuthorizations) co_await deactivateAuthorizations(order);
        co_return std::move(*result);
    }

    AcmeAccount account_;
    const Directory directory_;
    std::shared_ptr<Transport> transport_;
    std::string kid_;  // the account URL once registered; fixed for the run after start

    std::mutex mutex_;
    std::shared_ptr<ChallengeResponder> responder_;  // guarded by mutex_
};

// Building the client (the same for a loaded and a new account): check the URL, read the
// directory.
asio::awaitable<Res<std::shared_ptr<Client>>> buildClient(AcmeAccount account,
                                                          std::string acmeServer,
                                                          httpclient::Client& http) {
    if (auto parsed = boost::urls::parse_uri_reference(acmeServer); !parsed) {
        co_return failure("parse " + log::Quote(acmeServer) + ": " + parsed.error().message());
    }
    auto transport = std::make_shared<Transport>(detail::TrustSettingsFromEnvironment(), http);
    auto answer = co_await transport->send(transport->request("GET", acmeServer));
    auto fail = [&](const std::string& cause) {
        return failure("get directory at '" + acmeServer + "': " + cause);
    };
    if (!answer) co_return fail(answer.error().message);
    auto body = parseObject(answer->body);
    if (!body) co_return fail(body.error().message);
    Directory dir;
    for (auto [key, field] :
         {std::pair{"newNonce", &dir.newNonce}, std::pair{"newAccount", &dir.newAccount},
          std::pair{"newOrder", &dir.newOrder}}) {
        auto it = body->find(key);
        if (it == body->end() || it->value().is_null()) continue;
        if (!it->value().is_string()) {
            co_return fail(std::string("json: cannot unmarshal ") +
                           json::to_string(it->value().kind()).data() +
                           " into Go struct field Directory." + key + " of type string");
        }
        *field = std::string(it->value().get_string());
    }
    if (dir.newAccount.empty()) co_return failure("directory missing new registration URL");
    if (dir.newOrder.empty()) co_return failure("directory missing new order URL");
    co_return std::make_shared<Client>(std::move(account), std::move(dir), std::move(transport));
}

template <typename T>
T runBlocking(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

}  // namespace

asio::awaitable<Result<AcmeClientPtr>> ClientFromFile(std::string storage, std::string acmeServer,
                                                      httpclient::Client& http) {
    std::ifstream in(storage, std::ios::binary);
    if (!in) co_return Fail("open " + storage + ": " + std::strerror(errno));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) co_return Fail("read " + storage + ": " + std::strerror(errno));
    auto account = DecodeAccountFile(content.str());
    if (!account) co_return std::unexpected(account.error());
    auto client = co_await buildClient(std::move(*account), std::move(acmeServer), http);
    if (!client) co_return Fail(client.error().message);
    co_return AcmeClientPtr(*client);
}

asio::awaitable<Result<AcmeClientPtr>> GenerateNewAccount(std::string email, std::string storage,
                                                          std::string acmeServer,
                                                          httpclient::Client& http) {
    auto key = pki::GenerateEcKey(pki::Curve::P256);
    if (!key) co_return std::unexpected(key.error());
    AcmeAccount account;
    account.Email = std::move(email);
    account.Key = std::move(*key);
    auto client = co_await buildClient(std::move(account), std::move(acmeServer), http);
    if (!client) co_return Fail(client.error().message);
    auto reg = co_await (*client)->Register();
    if (!reg) co_return Fail(reg.error().message);
    (*client)->SetRegistration(std::move(*reg));
    (*client)->Account().FlushToDisk(storage);
    co_return AcmeClientPtr(*client);
}

Result<AcmeClientPtr> ClientFromFileBlocking(std::string storage, std::string acmeServer,
                                             httpclient::Client& http) {
    return runBlocking(ClientFromFile(std::move(storage), std::move(acmeServer), http));
}

Result<AcmeClientPtr> GenerateNewAccountBlocking(std::string email, std::string storage,
                                                 std::string acmeServer, httpclient::Client& http) {
    return runBlocking(
        GenerateNewAccount(std::move(email), std::move(storage), std::move(acmeServer), http));
}

}  // namespace vesk::acme
