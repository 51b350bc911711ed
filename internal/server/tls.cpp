/*
 * Builds the TLS side of the listener: an OpenSSL server context whose callbacks check the
 * client's hello, order the suites, pick the certificate and the protocol, and supply session
 * ticket keys. A handshake whose name has a valid stored record gets it inside the certificate
 * callback. Otherwise the callback leaves a state on the connection and suspends the handshake,
 * the connection's coroutine runs the full choice (name lookup, marks, back-off, gate, order), and
 * the callback is entered again to present the result. The callbacks of one context share one
 * configuration object that lives as long as the context. The marks of issuances under way are
 * global to the process, and ticket keys rotate lazily, when they are asked for.
 */
#include "internal/server/tls.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/tls1.h>

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <set>

#include "internal/certificates/obtain.hpp"
#include "internal/dns/dns.hpp"
#include "internal/log/log.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/platform/loop_bridge.hpp"

namespace vesk::server {

namespace {

using certificates::TlsCertificatePtr;

// The issuances under way and their guard; held only for the test-and-insert and the removal.
std::mutex requestingLock;
// Shared by all selections in the process, so two TLS configurations cannot order the same name at
// the same time.
std::set<std::string, std::less<>> requestingDomains;

// This list and the three below are handed to OpenSSL through `data()`, which works because a view
// of a whole literal is followed by its terminating zero. A view cut from a longer string would
// not do.
constexpr std::string_view kSuitesAesFirst =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr std::string_view kSuitesChaChaFirst =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";

// TLS 1.3 suites have lists of their own because OpenSSL sets them through a separate call; the
// cipher list above does not touch them.
constexpr std::string_view kTls13AesFirst =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
constexpr std::string_view kTls13ChaChaFirst =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";

// Earlier entries win, whatever order the client sends: one offering both h2 and http/1.1 gets
// http/1.1. The entries must have static storage, since onAlpn gives OpenSSL a pointer into them
// that is read after the callback returns.
constexpr std::array<std::string_view, 5> kAlpnPreference = {"http/0.9", "http/1.0", "http/1.1",
                                                             "h2", "h2c"};

// The suites a TLS stack of this kind implements, by code point; those with AES-GCM flagged.
struct KnownSuite {
    std::uint16_t id;
    bool aesGcm;
};
constexpr KnownSuite kKnownSuites[] = {
    {0x0005, false}, {0x000a, false}, {0x002f, false}, {0x0035, false}, {0x003c, false},
    {0x009c, true},  {0x009d, true},  {0xc007, false}, {0xc009, false}, {0xc00a, false},
    {0xc011, false}, {0xc012, false}, {0xc013, false}, {0xc014, false}, {0xc023, false},
    {0xc027, false}, {0xc02b, true},  {0xc02c, true},  {0xc02f, true},  {0xc030, true},
    {0xcca8, false}, {0xcca9, false}, {0x1301, true},  {0x1302, true},  {0x1303, false},
};

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// What one handshake remembers between the certificate callback's two calls.
struct HelloState {
    std::string serverName;
    // Null until Select has finished. If it is still null when the callback runs again, the
    // handshake fails for want of a certificate.
    TlsCertificatePtr chosen;
};

// Everything the callbacks of one SSL_CTX share.
struct Config {
    std::shared_ptr<const CertificateSelection> selection;
    bool aesGcmHardware = false;
    std::shared_ptr<TicketKeys> ticketKeys;
    // Refers into the object that `ticketKeys` holds, so it must stay declared after it: members
    // are initialised in declaration order.
    TicketKeys& tickets;
    // Fetched once here instead of on each ticket, and owned by this object. Null when OpenSSL has
    // no such cipher, which MakeTlsConfig checks before it uses the configuration.
    EVP_CIPHER* ticketCipher = nullptr;

    Config(std::shared_ptr<const CertificateSelection> s, const TlsOptions& options)
        : selection(std::move(s)),
          aesGcmHardware(options.aesGcmHardware),
          ticketKeys(options.ticketKeys ? options.ticketKeys
                                        : std::make_shared<TicketKeys>(options.ticketKeyPeriod,
                                                                       options.ticketClock)),
          tickets(*ticketKeys),
          ticketCipher(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)) {}
    ~Config() { EVP_CIPHER_free(ticketCipher); }
};

// Slot on an SSL for its HelloState. The static is initialised once even when several threads
// arrive together. The free callback ties the state's life to the connection; for a connection
// that never had to wait the pointer is null, and deleting null does nothing.
int helloIndex() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<HelloState*>(ptr);
        });
    return index;
}

// Slot on an SSL_CTX for its Config. It has no free callback because the context's deleter, set in
// MakeTlsConfig, already holds the owning pointer.
int configIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Hands the chosen certificate to the handshake: 1 on success, 0 to fail the handshake.
int present(SSL* ssl, const certificates::TlsCertificate* form) {
    // An empty form is treated like none. The error is put on OpenSSL's queue so that the failed
    // handshake carries a reason.
    if (form == nullptr || form->Empty()) {
        ERR_raise(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_ASSIGNED);
        return 0;
    }
    STACK_OF(X509)* chain = sk_X509_new_reserve(nullptr, static_cast<int>(form->chain.size()));
    // Starts at 1 because element 0 is the server's own certificate, which is passed separately
    // below; the stack holds just the issuers.
    for (std::size_t i = 1; i < form->chain.size(); ++i) {
        sk_X509_push(chain, form->chain[i].get());
    }
    // Takes references of its own to the certificate, the key and the chain's members.
    int ok = SSL_use_cert_and_key(ssl, form->chain.front().get(), form->key.get(), chain, 1);
    // Frees the stack but not its members: they were pushed without taking references and still
    // belong to `form`.
    sk_X509_free(chain);
    return ok == 1 ? 1 : 0;
}

// Puts ChaCha20-Poly1305 first for this connection when the client's list asks for it. The
// context's order and OpenSSL's own rule (ChaCha20 first when the client's very first suite is
// one) agree with that almost always; only where they differ is this connection's order set.
void orderSuites(SSL* ssl, const Config& config) {
    if (!config.aesGcmHardware) {
        return;  // the context already puts ChaCha20 first
    }
    // Points at the raw suite list of the hello, two bytes per suite with the high byte first: c0
    // 2b becomes 0xc02b. Entries past the 512th are left out of the decision.
    const unsigned char* raw = nullptr;
    std::size_t length = SSL_client_hello_get0_ciphers(ssl, &raw);
    std::array<std::uint16_t, 512> ids;
    std::size_t count = std::min(length / 2, ids.size());
    bool opensslChaCha = false;
    bool opensslDecided = false;
    for (std::size_t i = 0; i < count; ++i) {
        ids[i] = static_cast<std::uint16_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
        // Replays OpenSSL's own rule to predict its order: the first suite it knows settles it.
        // The two excluded values and the suites SSL_CIPHER_find does not recognise are passed
        // over.
        if (!opensslDecided && ids[i] != 0x00ff && ids[i] != 0x5600) {
            if (const SSL_CIPHER* c = SSL_CIPHER_find(ssl, raw + 2 * i)) {
                opensslChaCha = SSL_CIPHER_get_cipher_nid(c) == NID_chacha20_poly1305;
                opensslDecided = true;
            }
        }
    }
    // The two rules differ, for example, for a client sending 0xc013 and then 0xcca8: OpenSSL sees
    // a first suite without ChaCha20, while PreferChaCha sees a first suite without AES-GCM and
    // answers true.
    bool wanted = PreferChaCha(std::span(ids.data(), count), true);
    if (wanted == opensslChaCha) {
        return;
    }
    // OpenSSL's rule has to be off first, or it could still move ChaCha20 against the decision
    // made here. When ChaCha20 is not wanted that is enough, since the context's list already
    // starts with AES-GCM.
    SSL_clear_options(ssl, SSL_OP_PRIORITIZE_CHACHA);
    if (wanted) {
        SSL_set_cipher_list(ssl, kSuitesChaChaFirst.data());
    }
}

// Refuses server names no host can have and orders the suites for this client. The certificate
// is chosen later, only for handshakes that need one (a resumed session does not).
int onClientHello(SSL* ssl, int* alert, void* arg) {
    const Config& config = *static_cast<const Config*>(arg);
    const unsigned char* extension = nullptr;
    std::size_t extensionLength = 0;
    // A hello without the extension is accepted; the certificate callback then works with an empty
    // name.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &extension, &extensionLength) ==
        1) {
        // Parsed here just for the verdict; the name itself is read again in onCertificate through
        // SSL_get_servername.
        auto parsed = ParseServerName(std::span(extension, extensionLength));
        if (!parsed) {
            *alert = SSL_AD_UNRECOGNIZED_NAME;
            ERR_raise_data(ERR_LIB_SSL, SSL_R_BAD_EXTENSION, "%s", parsed.error().message.c_str());
            return SSL_CLIENT_HELLO_ERROR;
        }
    }
    orderSuites(ssl, config);
    return SSL_CLIENT_HELLO_SUCCESS;
}

// The certificate callback: decides at once when it can, or asks the handshake to wait (-1)
// while the connection's coroutine runs the whole choice, and is then called again.
int onCertificate(SSL* ssl, void* arg) {
    const Config& config = *static_cast<const Config*>(arg);
    // The presence of the state marks the second call. It is set just before the wait is asked
    // for, so a first call does not find one.
    if (auto* state = static_cast<HelloState*>(SSL_get_ex_data(ssl, helloIndex()))) {
        return present(ssl, state->chosen.get());  // called again after the wait
    }
    const char* sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::string_view name = sent != nullptr ? sent : "";
    // Only a hit is counted here. After a miss Select counts the outcome, so a handshake is not
    // counted twice.
    if (TlsCertificatePtr now = config.selection->SelectNow(name)) {
        metrics::CountSelection(metrics::Selection::StoredValid);
        return present(ssl, now.get());
    }
    // The name is copied into the state because the coroutine needs it after this call returns.
    // From here the SSL owns the state, through helloIndex.
    SSL_set_ex_data(ssl, helloIndex(), new HelloState{std::string(name), nullptr});
    return -1;
}

// OpenSSL calls this only for clients that send the ALPN extension; the others go on without a
// negotiated protocol.
int onAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
           unsigned int inLength, void*) {
    std::string_view chosen = ChooseAlpn(std::span(in, inLength));
    if (chosen.empty()) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
    }
    *out = reinterpret_cast<const unsigned char*>(chosen.data());
    *outLength = static_cast<unsigned char>(chosen.size());
    return SSL_TLSEXT_ERR_OK;
}

int onTicketKey(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                EVP_MAC_CTX* mac, int encrypt) {
    auto* config = static_cast<Config*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), configIndex()));
    // A copy, so the lock inside TicketKeys is not held during the work below.
    TicketKeys::Key key;
    bool current = true;
    if (encrypt) {
        key = config->tickets.Current();
        if (RAND_bytes(iv, 16) != 1) {
            return -1;
        }
        // The name travels in the ticket, and Find uses it later to tell which key the ticket was
        // made with.
        std::memcpy(name, key.name, sizeof key.name);
    } else if (!config->tickets.Find(name, key, current)) {
        return 0;  // a key retired or never ours: a full handshake
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac, sizeof key.hmac),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    int ok = encrypt ? EVP_EncryptInit_ex(cipher, config->ticketCipher, nullptr, key.aes, iv)
                     : EVP_DecryptInit_ex(cipher, config->ticketCipher, nullptr, key.aes, iv);
    OPENSSL_cleanse(&key, sizeof key);
    if (ok != 1 || EVP_MAC_CTX_set_params(mac, params) != 1) {
        return -1;
    }
    // A ticket of the previous key resumes and is replaced by one of the current key.
    return current ? 1 : 2;
}

// Releases a name's mark when it goes out of scope.
class MarkHeld {
public:
    // Does not take the mark: the caller must already have it from lockIfUnlockedDomain.
    explicit MarkHeld(const std::string& name) : name_(name) {}
    ~MarkHeld() { unlockDomain(name_); }
    // Not copyable, since a second holder would release the mark twice, and the second release
    // could drop one that another handshake has taken meanwhile.
    MarkHeld(const MarkHeld&) = delete;
    MarkHeld& operator=(const MarkHeld&) = delete;

private:
    // A reference, so the string must outlive this object. In Select it is the coroutine's own
    // parameter, which is destroyed after the locals.
    const std::string& name_;
};

// Completes when the store file holds `cert`; the event-loop thread goes on meanwhile.
asio::awaitable<void> addCertAndWait(certificates::CertificatesCache& cache,
                                     certificates::CertificateWrapper cert,
                                     const std::string& path) {
    // Capturing by reference works because this frame, with `cert` in it, stays suspended until
    // the handler is completed.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&](auto handler) {
            cache.AddCert(std::move(cert), path, platform::ReturnToLoop<void>(std::move(handler)));
        },
        asio::use_awaitable);
}

}  // namespace

// Returns true when the name was already marked, so true means "leave it to the other one". On
// false the caller has just taken the mark and must give it back with unlockDomain, or the name
// could not be ordered again in this process. Test and insert happen under one lock, so of two
// simultaneous callers exactly one gets false.
bool lockIfUnlockedDomain(const std::string& domain) {
    std::lock_guard lock(requestingLock);
    return !requestingDomains.insert(domain).second;
}

void unlockDomain(const std::string& domain) {
    std::lock_guard lock(requestingLock);
    requestingDomains.erase(domain);
}

// The resolver is captured by reference and must outlive the peers; the gate is kept alive by the
// captured pointer. The braces fill the members by position, so a change of their order in the
// struct must be followed here. `clusterMark` is not set here and is left to the caller.
SelectionPeers SelectionPeers::Default(dns::Resolver& dns, std::shared_ptr<gate::Gate> gate,
                                       std::shared_ptr<gate::Backoff> backoff) {
    return {[&dns](std::string domain) { return dns.LookupCNAME(std::move(domain)); },
            certificates::ObtainNewCertificate, [] { return std::chrono::system_clock::now(); },
            [gate](std::string serverName, std::string canonical) {
                return gate->MayOrder(std::move(serverName), std::move(canonical));
            },
            std::move(backoff)};
}

CertificateSelection::CertificateSelection(std::string pagesDomain, std::string cachePath,
                                           certificates::CertificatesCachePtr cache,
                                           acme::AcmeClientPtr acmeClient, SelectionPeers peers)
    : pagesDomain_(std::move(pagesDomain)),
      cachePath_(std::move(cachePath)),
      cache_(std::move(cache)),
      acmeClient_(std::move(acmeClient)),
      peers_(std::move(peers)) {}

bool CertificateSelection::isValid(const certificates::CertificateWrapper& record) const {
    // The zone plays no part in the comparison, so no local-time lookup on every handshake.
    return record.IsValidAt(certificates::ZonedTime::FromSys(peers_.now()));
}

bool CertificateSelection::inPagesDomain(std::string_view name) const {
    // A plain comparison of endings that adds no dot of its own. With a pages domain of
    // ".pages.test", "a.pages.test" belongs to it and "pages.test" does not.
    return endsWith(name, pagesDomain_);
}

// May be null when the cache has no fallback certificate; present then fails the handshake.
TlsCertificatePtr CertificateSelection::fallback() const {
    return cache_->FallbackCertificate ? cache_->FallbackCertificate->TlsCertificate : nullptr;
}

// The part of the choice that needs no waiting, so it can run inside an OpenSSL callback. Null
// means "run Select", not "refuse": it covers names outside the pages domain, whose CNAME must be
// looked up first, as well as missing records and records that are due.
TlsCertificatePtr CertificateSelection::SelectNow(std::string_view serverName) const {
    if (!inPagesDomain(serverName)) {
        return nullptr;
    }
    certificates::CertificateRecord record = cache_->Lookup(serverName);
    if (record && isValid(*record)) {
        return record->TlsCertificate;
    }
    return nullptr;
}

// The full choice. `serverName` is taken by value so that it lives in this frame, where the mark
// and obtain refer to it across suspensions.
asio::awaitable<TlsCertificatePtr> CertificateSelection::Select(std::string serverName,
                                                                bool stopping) const {
    // Stays empty for names in the pages domain; for others it holds the CNAME target, which the
    // gate is asked about along with the name.
    std::string canonical;
    if (!inPagesDomain(serverName)) {
        auto looked = co_await peers_.lookupCNAME(serverName);
        // A failed lookup and a CNAME that leads elsewhere end the same way, with the fallback,
        // even if a certificate for the name is stored.
        if (!looked || !inPagesDomain(*looked)) {
            log::Warning("Got ServerName for Domain {} that we're not responsible for", serverName);
            metrics::CountSelection(metrics::Selection::NotOurs);
            co_return fallback();
        }
        canonical = std::move(*looked);
    }
    certificates::CertificateRecord record = cache_->Lookup(serverName);
    if (record && isValid(*record)) {
        metrics::CountSelection(metrics::Selection::StoredValid);
        co_return record->TlsCertificate;
    }
    // What a handshake gets when no order starts: the due record while there is one.
    TlsCertificatePtr refused = record ? record->TlsCertificate : fallback();
    // Checked after the stored record, so while stopping a valid certificate is still served and
    // only new orders are held back.
    if (stopping) {
        metrics::CountSelection(metrics::Selection::Stopping);
        co_return refused;
    }
    if (lockIfUnlockedDomain(serverName)) {
        metrics::CountSelection(metrics::Selection::Locked);
        co_return refused;  // another handshake obtains it
    }
    // The mark goes with this frame, on every way out.
    MarkHeld mark(serverName);
    std::function<void()> releaseClusterMark;
    if (peers_.clusterMark) {
        // An empty function in return means the mark was not obtained. The process mark above is
        // taken first, so handshakes of this process do not compete with one another for the
        // cluster's mark.
        releaseClusterMark = co_await peers_.clusterMark(serverName);
        if (!releaseClusterMark) {
            metrics::CountSelection(metrics::Selection::Locked);
            co_return refused;  // another instance obtains it
        }
    }
    // Released after the record is stored, so another instance that takes the mark next finds it.
    struct ClusterMarkHeld {
        // Declared after `mark` and therefore destroyed before it: the cluster's mark goes first,
        // then the process's. The check in the destructor covers setups without a cluster mark,
        // where the function is empty.
        std::function<void()>& release;
        ~ClusterMarkHeld() {
            if (release) release();
        }
    } clusterMarkHeld{releaseClusterMark};
    if (peers_.clusterMark) {
        // Another instance may have stored the name just before it let the mark go.
        record = cache_->Lookup(serverName);
        if (record && isValid(*record)) {
            metrics::CountSelection(metrics::Selection::StoredValid);
            co_return record->TlsCertificate;
        }
    }
    // Asked before the gate, so a name that is still in its pause after a failure causes no gate
    // question.
    if (!peers_.backoff->Allowed(serverName)) {
        metrics::CountSelection(metrics::Selection::BackedOff);
        co_return refused;
    }
    if (!co_await peers_.mayOrder(serverName, std::move(canonical))) {
        metrics::CountSelection(metrics::Selection::Refused);
        co_return refused;
    }
    // A record that is still here is a due one, since valid ones have returned above.
    if (record) {
        log::Debug("Certificate for {} expired, renewing", serverName);
        log::Debug("TLS ServerName: {}", serverName);
    } else {
        log::Debug("Obtaining new certificate for {}...", serverName);
    }
    // Awaited inside this frame, so both marks stay held until obtain has stored the record or
    // failed.
    co_return co_await obtain(serverName);
}

asio::awaitable<TlsCertificatePtr> CertificateSelection::obtain(
    const std::string& serverName) const {
    // Named, not a braced list in the co_await: g++ 12 cannot keep such a list in a frame.
    std::vector<std::string> names(1, serverName);
    // Real elapsed time for the metric, taken from the steady clock and not from `peers_.now`,
    // which may be driven from outside.
    const auto started = std::chrono::steady_clock::now();
    auto issued = co_await peers_.obtainNewCertificate(std::move(names), acmeClient_);
    metrics::CountIssuance(issued ? metrics::Issuance::Succeeded : metrics::Issuance::Failed,
                           std::chrono::steady_clock::now() - started);
    if (!issued) {
        metrics::CountSelection(metrics::Selection::Failed);
        log::Error("Failed to get certificate for {}: {}", serverName, issued.error().message);
        // Lengthens or starts the pause for this name; Select consults it before the next order.
        // The log line adds the wait to the selection's own clock, the one validity is judged by.
        gate::Backoff::Pause pause = peers_.backoff->Failed(serverName);
        log::Info("No new certificate order for {} before {} ({} failed in a row)", serverName,
                  log::FormatTime(
                      peers_.now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(pause.wait)),
                  pause.failures);
        // A failed order gives the fallback, unlike the refusals in Select, which give the due
        // record when there is one.
        co_return fallback();
    }
    peers_.backoff->Succeeded(serverName);
    metrics::CountSelection(metrics::Selection::Obtained);
    // Taken before the record is moved into the cache on the next line, after which `issued` may
    // no longer hold it.
    TlsCertificatePtr form = issued->TlsCertificate;
    co_await addCertAndWait(*cache_, std::move(*issued), cachePath_);
    co_return form;
}

// Starts with one random key and no previous one. Without a clock of the caller's, the steady
// clock is used, which changes of the system time do not disturb.
TicketKeys::TicketKeys(std::chrono::seconds period, Clock now)
    : period_(period),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {
    // Fills the name and the secrets in a single write, which requires Key to remain a plain
    // struct of bytes.
    RAND_bytes(reinterpret_cast<unsigned char*>(&current_), sizeof current_);
    rotateAt_ = now_() + period_;
}

// Replaces both keys with given ones and switches off the rotation by time. A null `previous`
// makes the old key unknown at once, so its tickets lead to a full handshake.
void TicketKeys::Install(const Key& current, const Key* previous) {
    std::lock_guard lock(lock_);
    installed_ = true;
    current_ = current;
    havePrevious_ = previous != nullptr;
    if (previous) previous_ = *previous;
}

// Must be called with `lock_` held, as Current and Find do. There is no timer: keys change on the
// first use after they fall due.
void TicketKeys::rotateIfDue() {
    if (installed_) {
        return;  // rotated by the source that installs them
    }
    auto now = now_();
    // Loops to catch up after idle time. With a period of 10 hours and a first use at hour 25 it
    // rotates for hours 10 and 20 and sets the next change to hour 30, so the key from hour 0 is
    // gone and not kept as the previous one. The period must be positive, or the loop would not
    // end.
    while (now >= rotateAt_) {
        previous_ = current_;
        havePrevious_ = true;
        RAND_bytes(reinterpret_cast<unsigned char*>(&current_), sizeof current_);
        rotateAt_ += period_;
    }
}

TicketKeys::Key TicketKeys::Current() {
    std::lock_guard lock(lock_);
    rotateIfDue();
    return current_;
}

// Sets `current` to false for a match with the previous key, which makes onTicketKey ask for a new
// ticket. When nothing matches, `key` and `current` are left untouched.
bool TicketKeys::Find(const unsigned char name[16], Key& key, bool& current) {
    std::lock_guard lock(lock_);
    rotateIfDue();
    if (std::memcmp(name, current_.name, sizeof current_.name) == 0) {
        key = current_;
        current = true;
        return true;
    }
    if (havePrevious_ && std::memcmp(name, previous_.name, sizeof previous_.name) == 0) {
        key = previous_;
        current = false;
        return true;
    }
    return false;
}

// The client's first suite that is in kKnownSuites decides. For {0x0a0a, 0x1301} the first is not
// in the table and is skipped, the second is AES-GCM, so the answer is false. {0xc013, 0xc02f}
// gives true, because 0xc013 is listed without AES-GCM. A list that is empty or has no known suite
// gives true as well.
bool PreferChaCha(std::span<const std::uint16_t> clientSuites, bool aesGcmHardware) {
    if (!aesGcmHardware) {
        return true;
    }
    for (std::uint16_t id : clientSuites) {
        for (const KnownSuite& known : kKnownSuites) {
            if (known.id == id) {
                return !known.aesGcm;
            }
        }
    }
    return true;
}

// AES-GCM needs both features: one for the cipher, one for the carry-less multiplication in its
// authentication. On other architectures the answer is false, which puts ChaCha20 first.
bool HasAesGcmHardware() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
    return false;
#endif
}

std::string_view ChooseAlpn(std::span<const unsigned char> list) {
    // The server's order is the outer loop, so the client's order has no effect. For the 12 bytes
    // 2,"h2",8,"http/1.1" the scan for http/1.1 steps from 0 to 3, finds that 3 + 1 + 8 fits in
    // 12, and matches before h2 is tried.
    for (std::string_view wanted : kAlpnPreference) {
        std::size_t at = 0;
        while (at < list.size()) {
            std::size_t length = list[at];
            // An empty or overrunning entry ends the scan for this protocol; complete entries
            // before it can still match.
            if (length == 0 || at + 1 + length > list.size()) {
                break;
            }
            if (std::string_view(reinterpret_cast<const char*>(&list[at + 1]), length) == wanted) {
                return wanted;
            }
            at += 1 + length;
        }
    }
    return {};
}

// Reads a two-byte list length, then entries of one type byte, a two-byte length and the name. For
// "a.b" the extension is 00 06 00 00 03 61 2e 62: the length 6 equals 8 - 2, and the entry's 3
// bytes from position 5 end exactly at 8. The returned view points into `ext` and is valid no
// longer than it.
Result<std::string_view> ParseServerName(std::span<const unsigned char> ext) {
    // Does not check bounds: callers must make sure that both bytes are there.
    auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(ext[at] << 8 | ext[at + 1]); };
    if (ext.size() < 2 || u16(0) != ext.size() - 2) {
        return Fail("malformed server name extension");
    }
    std::string_view name;
    bool found = false;
    for (std::size_t at = 2; at < ext.size();) {
        if (at + 3 > ext.size()) {
            return Fail("malformed server name extension");
        }
        unsigned type = ext[at];
        std::size_t length = u16(at + 1);
        at += 3;
        if (at + length > ext.size()) {
            return Fail("malformed server name extension");
        }
        // Entries of other types are skipped, but their lengths have been checked like the rest.
        if (type == 0) {
            if (found) {
                return Fail("more than one server name");
            }
            name = std::string_view(reinterpret_cast<const char*>(&ext[at]), length);
            found = true;
        }
        at += length;
    }
    // A well-formed list without a host name is a success with an empty view, unlike a host name
    // entry of length zero, which is refused below.
    if (!found) {
        return std::string_view();
    }
    if (name.empty() || name.size() > 255) {
        return Fail("invalid server name length");
    }
    if (name.back() == '.') {
        return Fail("server name with a trailing dot");
    }
    for (char c : name) {
        // Holds for signed and unsigned `char`: a byte from 0x80 up is either negative, so below
        // 0x21, or above 0x7e. Spaces and control characters are refused too.
        if (c < 0x21 || c > 0x7e) {
            return Fail("server name with a byte no host name has");
        }
    }
    return name;
}

Result<std::shared_ptr<const net::TlsContext>> MakeTlsConfig(
    std::shared_ptr<const CertificateSelection> selection, TlsOptions options) {
    auto config = std::make_shared<Config>(selection, options);
    if (config->ticketCipher == nullptr) {
        return Fail("tls: AES-256-CBC is not available for session tickets");
    }
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (raw == nullptr) {
        return Fail("tls: cannot make a TLS context");
    }
    // The deleter's copy of `config` keeps it alive as long as the context, which is why the
    // callbacks may be given a bare pointer to it.
    std::shared_ptr<SSL_CTX> ctx(raw, [config](SSL_CTX* c) { SSL_CTX_free(c); });
    std::string_view suites = options.aesGcmHardware ? kSuitesAesFirst : kSuitesChaChaFirst;
    long optionsSet = SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                      SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION;
    if (options.aesGcmHardware) {
        // Set only with AES hardware; without it the context's own list already has ChaCha20
        // first. orderSuites relies on the same split.
        optionsSet |= SSL_OP_PRIORITIZE_CHACHA;
    }
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(raw, suites.data()) != 1 ||
        SSL_CTX_set_ciphersuites(
            raw, options.aesGcmHardware ? kTls13AesFirst.data() : kTls13ChaChaFirst.data()) != 1) {
        return Fail("tls: cannot set the protocol versions and suites");
    }
    SSL_CTX_set_options(raw, optionsSet);
    SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    // Resumption is stateless, by tickets alone: nothing per session is kept here.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(raw, 1);
    SSL_CTX_set_timeout(raw, static_cast<long>(options.ticketKeyPeriod.count()));
    // The ticket callback takes no argument of its own, so it finds the configuration through this
    // slot.
    SSL_CTX_set_ex_data(raw, configIndex(), config.get());
    SSL_CTX_set_client_hello_cb(raw, onClientHello, config.get());
    SSL_CTX_set_cert_cb(raw, onCertificate, config.get());
    SSL_CTX_set_alpn_select_cb(raw, onAlpn, nullptr);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(raw, onTicketKey);

    auto context = std::make_shared<net::TlsContext>();
    context->ctx = std::move(ctx);
    // The captured selection lives in the lambda and not in the coroutine's frame, so the
    // TlsContext must outlive a running call. The SSL must too, since it owns the state the result
    // is written to.
    context->resolveCertificate = [selection](SSL* ssl, bool stopping) -> asio::awaitable<void> {
        auto* state = static_cast<HelloState*>(SSL_get_ex_data(ssl, helloIndex()));
        if (state != nullptr) {
            state->chosen = co_await selection->Select(state->serverName, stopping);
        }
    };
    return std::shared_ptr<const net::TlsContext>(std::move(context));
}

// Wires the real peers together. `dns` is kept by reference and must outlive the returned context;
// a null `ticketKeys` makes the configuration create keys of its own.
Result<std::shared_ptr<const net::TlsContext>> MakeTlsConfig(
    const std::string& pagesDomain, const std::string& cachePath,
    certificates::CertificatesCachePtr cache, acme::AcmeClientPtr acmeClient, dns::Resolver& dns,
    std::shared_ptr<gate::Gate> gate, std::shared_ptr<gate::Backoff> backoff,
    ClusterMark clusterMark, std::shared_ptr<TicketKeys> ticketKeys) {
    SelectionPeers peers = SelectionPeers::Default(dns, std::move(gate), std::move(backoff));
    peers.clusterMark = std::move(clusterMark);
    return MakeTlsConfig(
        std::make_shared<const CertificateSelection>(pagesDomain, cachePath, std::move(cache),
                                                     std::move(acmeClient), std::move(peers)),
        TlsOptions{.ticketKeys = std::move(ticketKeys)});
}

}  // namespace vesk::server
