// The obtain operation: order, authorisations, HTTP-01 challenges, finalisation and download.
// An issuance runs on a strand of its own, so its helpers share its state without locks.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <idn2.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <map>
#include <mutex>

#include "internal/acme/detail/client.hpp"
#include "internal/log/log.hpp"
#include "internal/timefmt/timefmt.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair (a false
// positive); the frames are allocated and freed by Asio.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vesk::acme::detail {

using namespace std::chrono_literals;

// The static pointer is initialised once, even when threads race to the first call. The pool is
// not destroyed at exit, so shutdown does not wait for a job still running on it. With two
// threads, a third concurrent job waits until one of them is free.
asio::thread_pool& WorkPool() {
    static auto* pool = new asio::thread_pool(2);
    return *pool;
}

namespace {

bool isIpAddress(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The ASCII form of a host name (IDNA 2008, Punycode); ASCII names pass unchanged.
Result<std::string> toAscii(const std::string& name) {
    // A set high bit marks a byte of a multi-byte UTF-8 sequence. Without one the name skips IDNA
    // altogether, so it is neither validated nor lowercased here, and IP literals get through as
    // they are.
    if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) {
        return name;
    }
    char* out = nullptr;
    // Non-transitional processing comes first because it keeps characters such as the German sharp
    // s distinct; the transitional mapping is tried only when that fails. "bücher.example" becomes
    // "xn--bcher-kva.example".
    int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
        rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
    }
    if (rc != IDN2_OK) return Fail(std::string("idna: ") + idn2_strerror(rc));
    // libidn2 allocates the result, so idn2_free has to release it; the guard does so after the
    // return value has been copied out.
    std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
    return std::string(out);
}

// RFC 3339 in UTC with the fraction of a second when there is one, as order requests carry it.
std::string orderTime(std::chrono::system_clock::time_point t) {
    return timefmt::Format(timefmt::FromSys(t), timefmt::Fraction::Trimmed);
}

std::string joined(const std::vector<std::string>& names, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += sep;
        out += names[i];
    }
    return out;
}

// Wraps the blocking key generation in a coroutine so that co_spawn can place it on WorkPool.
// Awaited directly, it would run on the caller's executor and hold up its thread.
asio::awaitable<Result<pki::Key>> generateRsaKey() { co_return pki::GenerateRsaKey(2048); }

}  // namespace

// Each call gets a new strand, so several issuances can run side by side while the coroutines of
// one issuance never run at the same time. The caller's coroutine waits for the result on its own
// executor.
asio::awaitable<Result<ObtainResult>> Client::Obtain(ObtainRequest request) {
    auto executor = co_await asio::this_coro::executor;
    // Needs a client already owned by a shared_ptr; otherwise shared_from_this throws
    // std::bad_weak_ptr.
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(asio::make_strand(executor),
                                      runObtain(std::move(self), std::move(request)),
                                      asio::use_awaitable);
}

// Takes effect for issuances that have not reached solve() yet. One already solving holds its own
// shared_ptr and finishes with the responder it started with.
void Client::SetChallengeResponder(std::shared_ptr<ChallengeResponder> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void Client::SetOrderBudget(std::shared_ptr<OrderBudget> budget) {
    std::lock_guard lock(mutex_);
    budget_ = std::move(budget);
}

// A member coroutine stores only a raw `this`. Being static and taking `self` by value, this one
// keeps the reference in its frame until obtain() has finished, even if the caller drops the
// client meanwhile.
asio::awaitable<Result<ObtainResult>> Client::runObtain(std::shared_ptr<Client> self,
                                                        ObtainRequest request) {
    co_return co_await self->obtain(std::move(request));
}

// Supplies what is the same for all signed requests of this client: the key, the account URL and
// the nonce endpoint. `kid_` is read without a lock, so SetRegistration must not run alongside an
// issuance.
asio::awaitable<Result<httpclient::Response>> Client::post(std::string url,
                                                           std::optional<std::string> payload,
                                                           size_t maxBodyBytes) {
    co_return co_await transport_->post(account_.Key, kid_, directory_.newNonce, std::move(url),
                                        std::move(payload), maxBodyBytes);
}

asio::awaitable<Result<Authorization>> Client::getAuthorization(std::string url) {
    // `url` is copied here, not moved, because it is needed again below: the parsed authorisation
    // keeps it as its own URL.
    auto answer = co_await post(url, std::nullopt);
    if (!answer) co_return std::unexpected(answer.error());
    auto body = parseObject(answer->body);
    if (!body) co_return std::unexpected(body.error());
    co_return authorizationFrom(*body, std::move(url));
}

asio::awaitable<Result<Order>> Client::getOrder(std::string url) {
    auto answer = co_await post(url, std::nullopt);
    if (!answer) co_return std::unexpected(answer.error());
    auto body = parseObject(answer->body);
    if (!body) co_return std::unexpected(body.error());
    co_return orderFrom(*body, std::move(url));
}

// The string that proves control of the account key for one challenge: the token, a dot and the
// base64url form of the key's JWK thumbprint. The same account key gives the same second half for
// every token.
std::string Client::keyAuthorization(const std::string& token) const {
    auto thumbprint = pki::JwkThumbprint(account_.Key);
    return token + "." + pki::EncodeBase64Url(thumbprint ? *thumbprint : std::string());
}

// Hands out a copy of the pointer, so the lock is not held while the responder is in use, which
// spans suspension points.
std::shared_ptr<ChallengeResponder> Client::responder() {
    std::lock_guard lock(mutex_);
    return responder_;
}

// Starts one fetch per authorisation on the issuance's strand and waits for all of them, so that a
// failure report covers every name and not just the first. Results are stored by index, which
// keeps the order's sequence whatever order the answers arrive in. An order without authorisations
// gives an empty list.
asio::awaitable<Result<std::vector<Authorization>>> Client::getAuthorizations(const Order& order) {
    auto strand = co_await asio::this_coro::executor;
    const size_t n = order.authorizations.size();
    std::vector<std::optional<Result<Authorization>>> results(n);
    auto pending = std::make_shared<size_t>(n);
    // The timer serves as an event and not as a clock: its expiry is out of reach, and the last
    // fetch to finish cancels it to wake the waiting coroutine.
    asio::steady_timer allDone(strand, Clock::time_point::max());
    auto self = shared_from_this();
    for (size_t i = 0; i < n; ++i) {
        // The pause also precedes the first fetch, so starting ten of them takes about 0.56 s.
        // Fetches already started go on during the pauses.
        co_await sleepFor(std::chrono::nanoseconds(55555555));
        asio::co_spawn(
            strand, self->getAuthorization(order.authorizations[i]),
            [&results, &allDone, pending, i](std::exception_ptr e, Result<Authorization> r) {
                if (e) r = Fail("authorization fetch failed");
                results[i] = std::move(r);
                if (--*pending == 0) allDone.cancel();
            });
    }
    // The count is checked before waiting because the fetches may all have finished during the
    // start loop, and a cancel with nobody waiting has no effect. On the strand no handler can
    // slip in between the check and the wait. as_tuple turns the cancellation into a value;
    // otherwise it would be thrown as an exception.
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
            const std::string name = i < order.identifiers.size() ? order.identifiers[i].value : "";
            failures[name] = results[i]->error().message;
        }
    }
    if (!failures.empty()) co_return Fail(failureText(failures));
    co_return authz;
}

// The map is sorted by name, so the same failures give the same text regardless of the order in
// which they occurred.
std::string Client::failureText(const std::map<std::string, std::string>& failures) {
    std::string msg = "error: one or more domains had a problem:\n";
    for (const auto& [name, error] : failures) msg += "[" + name + "] " + error + "\n";
    return msg;
}

// Best effort: an authorisation that cannot be fetched or deactivated is logged and the loop goes
// on, so the caller still reports the error that brought it here. Each one is fetched again first
// because its status may have changed since the order was read.
asio::awaitable<void> Client::deactivateAuthorizations(const Order& order) {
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

// Three outcomes: true when validated, false when polling should go on, an error when the
// authorisation can no longer become valid or its status is unknown.
Result<bool> Client::authorizationDone(const Authorization& authz) {
    const std::string& s = authz.status;
    if (s == "valid") return true;
    if (s == "pending" || s == "processing") return false;
    if (s == "deactivated" || s == "expired" || s == "revoked") {
        return Fail("the authorization state " + s);
    }
    if (s == "invalid") {
        // The reason for a refusal sits in the failed challenge, not in the authorisation. The
        // first invalid challenge that has a problem supplies the message; without one only the
        // state is named.
        for (const Challenge& c : authz.challenges) {
            if (c.status == "invalid" && c.error) return Fail(c.error->Text());
        }
        return Fail("the authorization state " + s);
    }
    return Fail("the server returned an unexpected state");
}

asio::awaitable<Result<void>> Client::solveHttp01(const Authorization& authz, const Challenge& chal,
                                                  std::shared_ptr<ChallengeResponder> responder) {
    const std::string domain = authz.domain();
    log::Plain("[INFO] [{}] acme: Trying to solve HTTP-01", domain);
    const std::string keyAuth = keyAuthorization(chal.token);
    // The responder must be able to answer before validate() triggers the challenge, since the
    // authority may connect as soon as that request arrives.
    auto presented = co_await responder->Present(authz.identifier.value, chal.token, keyAuth);
    if (!presented) {
        co_return Fail("[" + domain +
                       "] acme: error presenting token: " + presented.error().message);
    }
    auto result = co_await validate(domain, chal);
    // Runs before the result is looked at, so the token is withdrawn after a failed validation as
    // well as after a successful one.
    co_await responder->CleanUp(chal.token);
    co_return result;
}

// Posting an empty JSON object tells the authority to start validating. The answer can already be
// final; otherwise the authorisation, reached through the answer's "up" link, is polled until it
// is decided or time runs out.
asio::awaitable<Result<void>> Client::validate(const std::string& domain, const Challenge& chal) {
    auto answer = co_await post(chal.url, std::string("{}"));
    if (!answer) co_return Fail("failed to initiate challenge: " + answer.error().message);
    auto body = parseObject(answer->body);
    if (!body) co_return Fail("failed to initiate challenge: " + body.error().message);
    const Challenge started = challengeFrom(*body);
    if (started.status == "valid") {
        log::Plain("[INFO] [{}] The server validated our request", domain);
        co_return Result<void>{};
    }
    if (started.status == "invalid") {
        co_return Fail(started.error ? started.error->Text()
                                     : std::string("the challenge state invalid"));
    }
    if (started.status != "pending" && started.status != "processing") {
        co_return Fail("the server returned an unexpected state");
    }

    // Only a header that is a whole number replaces the default of 5 seconds. "120" gives 120;
    // "120 s" leaves characters unread and is ignored; an HTTP date makes stol throw and also
    // leaves 5.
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
    // All limits scale with the first interval. From 5 s the base interval grows by half each
    // round, 5, 7.5, 11.25 and so on up to 50 s, with 500 s in all. Each pause is randomised
    // around its base, so the first lasts between 2.5 and 7.5 s.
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
            co_return Result<void>{};
        }
        // Checked after the fetch, so a decision that arrived during the last pause still counts.
        if (Clock::now() - start > maxElapsed) {
            co_return Fail("the server didn't respond to our request");
        }
        co_await sleepFor(randomized(interval));
        interval = std::min<Clock::duration>(interval * 3 / 2, maxInterval);
    }
}

// Works in two passes: first choose a challenge for every name, then solve them one at a time. The
// result maps each failed domain to its message, and an empty map means success. The
// authorisations come by value because their challenges are sorted in place.
asio::awaitable<std::map<std::string, std::string>> Client::solve(
    std::vector<Authorization> authorizations) {
    std::map<std::string, std::string> failures;
    std::vector<std::pair<Authorization, Challenge>> chosen;
    // Read once, so the choice of solver and the solving use the same responder even if another is
    // set in the meantime.
    auto http01 = responder();
    for (Authorization& authz : authorizations) {
        const std::string domain = authz.domain();
        if (authz.status == "valid") {
            log::Plain("[INFO] [{}] acme: authorization already valid; skipping challenge", domain);
            continue;
        }
        // Descending by type, for example "tls-alpn-01", "http-01", "dns-01"; equal types keep the
        // authority's order. This fixes the order in which challenges are considered and logged.
        std::stable_sort(authz.challenges.begin(), authz.challenges.end(),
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
        // A name without a usable challenge is recorded as failed, but the others are still
        // attempted, so one run reports the trouble of every name.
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

// Element 0 is the authority's default chain, which takeCertificate relies on when no preferred
// chain matches. The alternates follow in the order of their links. If any alternate cannot be
// fetched, the whole download fails.
asio::awaitable<Result<std::vector<Client::Chain>>> Client::download(const std::string& url) {
    if (url.empty()) co_return Fail("certificate[get]: empty URL");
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

// Compares the issuer field of the last certificate in the chain, not its subject. A chain holding
// just an intermediate signed by a root named "Example Root" therefore matches "Example Root",
// although the root itself is not included.
bool Client::issuedBy(const std::string& issuerPem, const std::string& name) {
    auto chain = pki::ParseCertificateChainPem(issuerPem);
    if (!chain || chain->empty()) return false;
    char cn[1024] = {};
    X509_NAME* issuer = X509_get_issuer_name(chain->back().get());
    // A negative return means the issuer has no common name. The text is cut to fit the buffer, so
    // a name longer than 1023 bytes cannot match.
    if (X509_NAME_get_text_by_NID(issuer, NID_commonName, cn, sizeof cn) < 0) return false;
    return name == cn;
}

// The result is always a suffix of the input, which lets takeCertificate cut out the server
// certificate by length alone. Text without a complete PEM block comes back whole.
std::string Client::issuerChainOf(const std::string& pem) {
    const size_t begin = pem.find("-----BEGIN ");
    if (begin == std::string::npos) return pem;
    size_t end = pem.find("-----END ", begin);
    if (end == std::string::npos) return pem;
    // Skips the nine characters of "-----END " to find the dashes that close the line, and then
    // steps over those five as well.
    end = pem.find("-----", end + 9);
    if (end == std::string::npos) return pem;
    end += 5;
    // The block's line ends belong to it.
    while (end < pem.size() &&
           (pem[end] == '\r' || pem[end] == '\n' || pem[end] == ' ' || pem[end] == '\t')) {
        // Stops after the first line feed, so "\r\n" is consumed whole while a blank line between
        // two blocks stays with the issuer chain.
        if (pem[end] == '\n') {
            ++end;
            break;
        }
        ++end;
    }
    return pem.substr(end);
}

// An order that is not valid yet leaves `result` untouched. A valid one has all its chains
// downloaded before anything is written, so a failed download does not leave a half-filled result.
asio::awaitable<Result<bool>> Client::takeCertificate(const Order& o, const ObtainRequest& request,
                                                      ObtainResult& result) {
    if (o.status == "invalid") {
        co_return Fail(o.error ? o.error->Text() : std::string("the order state invalid"));
    }
    if (o.status != "valid") co_return false;
    auto chains = co_await download(o.certificate);
    if (!chains) co_return std::unexpected(chains.error());
    auto take = [&](const Chain& c) {
        result.certUrl = c.url;
        result.issuerCertificate = c.issuer;
        // Without `bundle`, only the part before the issuer chain is kept: of 5000 bytes with 3000
        // for the issuers, the first 2000 remain.
        result.certificate = request.bundle
                                 ? c.certificate
                                 : c.certificate.substr(0, c.certificate.size() - c.issuer.size());
    };
    // The default chain is taken first, so an unmatched preference still yields a certificate. A
    // match below overwrites all three fields together, which keeps URL, certificate and issuers
    // from the same chain.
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

// Settles the private key, sends the CSR to the finalize URL and polls the order until the
// certificate can be taken. `domains` must not be empty, as its first entry becomes the common
// name.
asio::awaitable<Result<ObtainResult>> Client::getForOrder(const std::vector<std::string>& domains,
                                                          const Order& order,
                                                          const ObtainRequest& request) {
    pki::Key key;
    std::string keyPem;
    if (!request.privateKeyPem.empty()) {
        auto parsed = pki::ParsePrivateKeyPem(request.privateKeyPem);
        if (!parsed) co_return Fail(parsed.error().message);
        key = std::move(*parsed);
        keyPem = request.privateKeyPem;
    } else {
        // Key generation runs on WorkPool, and this coroutine resumes on its own strand
        // afterwards. The caller gets the generated key as PEM in the result; a key supplied in
        // the request is returned exactly as given.
        auto generated = co_await asio::co_spawn(WorkPool(), generateRsaKey(), asio::use_awaitable);
        if (!generated) co_return Fail(generated.error().message);
        key = std::move(*generated);
        auto pem = pki::EncodePkcs1Pem(key);
        if (!pem) co_return Fail(pem.error().message);
        keyPem = std::move(*pem);
    }

    const std::string commonName = domains.front();
    std::vector<std::string> dnsNames, ipAddresses;
    auto add = [&](const std::string& name) {
        (isIpAddress(name) ? ipAddresses : dnsNames).push_back(name);
    };
    // The common name goes in first and is skipped in the loop, so it appears once among the
    // alternative names. IP literals are kept apart because a CSR encodes them differently from
    // DNS names.
    add(commonName);
    for (const Identifier& id : order.identifiers) {
        if (id.value != commonName) add(id.value);
    }
    auto csr = pki::CreateCsrDer(key, commonName, dnsNames, ipAddresses);
    if (!csr) co_return Fail(csr.error().message);

    json::object payload;
    payload["csr"] = pki::EncodeBase64Url(*csr);
    auto finalized = co_await post(order.finalize, json::serialize(payload));
    if (!finalized) co_return std::unexpected(finalized.error());
    auto body = parseObject(finalized->body);
    if (!body) co_return std::unexpected(body.error());
    // The URL comes from the order as created, so the parsed copy refers to the same order that
    // the loop below polls.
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
        // takeCertificate returns an error for each invalid order, so `done.error()` is present
        // here without a check.
        auto done = co_await takeCertificate(current, request, result);
        co_return std::unexpected(done.error());
    }

    const Clock::duration timeout = 30s;
    // 30 s divided by 60 gives one poll every 500 ms. The pause comes on top of the time each
    // request takes, so at most about 60 polls fit.
    const Clock::duration interval = timeout / 60;
    log::Plain("[INFO] Wait for {} [timeout: {}, interval: {}]", "certificate",
               log::FormatDuration(timeout), log::FormatDuration(interval));
    const auto deadline = Clock::now() + timeout;
    std::optional<std::string> lastError;
    for (;;) {
        if (Clock::now() >= deadline) {
            if (!lastError) co_return Fail("certificate: time limit exceeded");
            co_return Fail("certificate: time limit exceeded: last error: " + *lastError);
        }
        auto polled = co_await getOrder(order.location);
        if (polled) {
            auto done = co_await takeCertificate(*polled, request, result);
            if (done && *done) co_return result;
            // A failed poll or download does not end the wait, because the next round may succeed.
            // The latest message is kept for the timeout error.
            if (!done) lastError = done.error().message;
        } else {
            lastError = polled.error().message;
        }
        co_await sleepFor(interval);
    }
}

// Runs the whole issuance in sequence: convert names, ask the budget, place the order, fetch
// authorisations, solve challenges, finalise. Failures while fetching or solving first release the
// order's authorisations and then return the original error.
asio::awaitable<Result<ObtainResult>> Client::obtain(ObtainRequest request) {
    if (request.domains.empty()) co_return Fail("no domains to obtain a certificate for");
    // The request signing below has no TLS Feature extension to offer.
    if (request.mustStaple) co_return Fail("OCSP must-staple is not supported");
    std::vector<std::string> domains;
    for (const std::string& name : request.domains) {
        auto ascii = toAscii(name);
        if (!ascii) {
            log::Plain("[INFO] skip domain {}: unable to sanitize (punnycode): {}",
                       log::Quote(name), ascii.error().message);
            // A name that cannot be converted is left out with a log line, and the issuance goes
            // on with the rest.
            continue;
        }
        domains.push_back(std::move(*ascii));
    }
    // Counted before the order is placed: an order the authority may have created counts
    // against its limit whether or not its answer reaches us.
    std::optional<OrderBudget::Grant> grant;
    // The pointer is copied under the lock and Admit runs after its release, so a budget replaced
    // meanwhile stays alive for this call. With no budget set, nothing limits the order.
    if (auto budget = [&] {
            std::lock_guard lock(mutex_);
            return budget_;
        }()) {
        auto admitted = budget->Admit(domains);
        if (!admitted) co_return std::unexpected(admitted.error());
        grant.emplace(std::move(*admitted));
    }
    if (request.bundle) {
        log::Plain("[INFO] [{}] acme: Obtaining bundled SAN certificate", joined(domains, ", "));
    } else {
        log::Plain("[INFO] [{}] acme: Obtaining SAN certificate", joined(domains, ", "));
    }

    json::array identifiers;
    for (const std::string& name : domains) {
        identifiers.push_back(
            json::object{{"type", isIpAddress(name) ? "ip" : "dns"}, {"value", name}});
    }
    json::object payload{{"identifiers", std::move(identifiers)}};
    if (request.notBefore) payload["notBefore"] = orderTime(*request.notBefore);
    if (request.notAfter) payload["notAfter"] = orderTime(*request.notAfter);
    auto created = co_await post(directory_.newOrder, json::serialize(payload));
    if (!created) co_return Fail(created.error().message);
    auto body = parseObject(created->body);
    if (!body) co_return Fail(body.error().message);
    // The order's URL is sent only in this header. It has to be kept with the order because
    // getForOrder polls it later.
    auto location = created->Header("Location");
    const Order order = orderFrom(*body, location ? std::string(*location) : std::string());

    auto authorizations = co_await getAuthorizations(order);
    if (!authorizations) {
        co_await deactivateAuthorizations(order);
        co_return Fail(authorizations.error().message);
    }
    // solve() consumes the list, so a copy is kept to name the domains if the finalisation fails.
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
            // Each domain gets one line even if several authorisations name it. "example.com" and
            // "*.example.com" are different keys and get a line each.
            if (seen.emplace(a.domain(), true).second) {
                lines.push_back(a.domain() + ": " + result.error().message);
            }
        }
        co_return Fail("error: one or more domains had a problem:\n" + joined(lines, "\n"));
    }
    // Reached only with a certificate in hand; every earlier return leaves the grant without this
    // call.
    if (grant) grant->Issued();
    if (request.alwaysDeactivateAuthorizations) co_await deactivateAuthorizations(order);
    co_return std::move(*result);
}

}  // namespace vesk::acme::detail
