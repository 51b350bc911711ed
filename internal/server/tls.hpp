#pragma once

// The server's TLS configuration and the certificate it presents per handshake: a stored
// certificate for the requested name while it is valid, one obtained from the ACME authority
// during the handshake when there is none or it has fallen due, and the self-signed fallback
// otherwise. A handshake that waits for an issuance or a DNS lookup suspends its connection's
// coroutine and holds no thread.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acme/acme.hpp"
#include "internal/certificates/certificates.hpp"
#include "internal/dns/dns.hpp"
#include "internal/error/error.hpp"
#include "internal/gate/backoff.hpp"
#include "internal/gate/gate.hpp"
#include "internal/net/tls_stream.hpp"

namespace vesk::server {

namespace asio = boost::asio;

// The issuances under way (and the gate's questions before them), one mark per host name. Returns
// true when `domain` is already marked (the set is unchanged); false when it was not and is now
// marked by the caller, who must release it with unlockDomain.
bool lockIfUnlockedDomain(const std::string& domain);
// Releases the mark of `domain`; nothing happens when it is not marked.
void unlockDomain(const std::string& domain);

// A mark that every instance of a cluster sees: taking it for a name answers the function that
// releases it, or null when another instance holds it or the marks cannot be reached now (no
// order starts then).
using ClusterMark = std::function<asio::awaitable<std::function<void()>>(std::string name)>;

// The collaborators of the certificate choice; tests put fakes in their place.
struct SelectionPeers {
    std::function<asio::awaitable<Result<std::string>>(std::string domain)> lookupCNAME;
    std::function<asio::awaitable<Result<certificates::CertificateWrapper>>(
        std::vector<std::string> domains, acme::AcmeClientPtr client)>
        obtainNewCertificate;
    // The instant a record's validity is judged at; called on every handshake, on any loop.
    std::function<std::chrono::system_clock::time_point()> now;
    // Whether a name without a valid record may start an order: it would serve a site.
    // `canonical` is empty for a name in the pages domain, else the alias's canonical name.
    // Asked only when an order would start, never for a valid stored record.
    std::function<asio::awaitable<bool>(std::string serverName, std::string canonical)> mayOrder;
    // The pause after failed orders, per name.
    std::shared_ptr<gate::Backoff> backoff;
    // Taken after this process's own mark, before an order; empty for a single instance.
    ClusterMark clusterMark;

    // DNS through `dns` (which must outlive the selection), the real issuance, the system clock,
    // `gate` and `backoff`.
    static SelectionPeers Default(dns::Resolver& dns, std::shared_ptr<gate::Gate> gate,
                                  std::shared_ptr<gate::Backoff> backoff);
};

// The certificate choice for one server name, bound to the pages domain, the store file's path,
// the store and the ACME client.
class CertificateSelection {
public:
    CertificateSelection(std::string pagesDomain, std::string cachePath,
                         certificates::CertificatesCachePtr cache, acme::AcmeClientPtr acmeClient,
                         SelectionPeers peers);

    // The choice when it needs no wait and logs nothing (a name in the pages domain with a valid
    // record): the record's ready TLS form. Null when Select must decide.
    certificates::TlsCertificatePtr SelectNow(std::string_view serverName) const;

    // The whole choice, with its log lines; never fails (the fallback stands in for every
    // failure). Completes on the awaiting coroutine's executor. While the server `stopping`, no
    // order starts: a name without a valid record gets what a refused order leaves it.
    asio::awaitable<certificates::TlsCertificatePtr> Select(std::string serverName,
                                                            bool stopping = false) const;

private:
    asio::awaitable<certificates::TlsCertificatePtr> obtain(const std::string& serverName) const;
    certificates::TlsCertificatePtr fallback() const;
    bool inPagesDomain(std::string_view name) const;
    bool isValid(const certificates::CertificateWrapper& record) const;

    std::string pagesDomain_;
    std::string cachePath_;
    certificates::CertificatesCachePtr cache_;
    acme::AcmeClientPtr acmeClient_;
    SelectionPeers peers_;
};

// Session-ticket keys shared by every connection of the listener, whichever event loop it runs
// on. The key in use is replaced every `period`; tickets of the key before it still resume (and
// are renewed), older ones do not.
class TicketKeys {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit TicketKeys(std::chrono::seconds period = std::chrono::hours(24), Clock now = {});

    struct Key {
        unsigned char name[16];
        unsigned char aes[32];
        unsigned char hmac[32];
    };
    // The key to encrypt new tickets with.
    Key Current();
    // The key called `name`, and whether it is the current one; false when none is.
    bool Find(const unsigned char name[16], Key& key, bool& current);

    // From now on the keys are the ones installed here, by a source shared with other
    // instances that also rotates them; this object no longer rotates. Any thread.
    void Install(const Key& current, const Key* previous);

private:
    void rotateIfDue();

    std::mutex lock_;
    std::chrono::seconds period_;
    Clock now_;
    std::chrono::steady_clock::time_point rotateAt_;
    Key current_{};
    Key previous_{};
    bool havePrevious_ = false;
    bool installed_ = false;
};

// Whether the TLS 1.2 suites go ChaCha20-Poly1305 first for a client whose cipher list is
// `clientSuites` (code points in its order): yes unless the machine has AES-GCM hardware and the
// first suite of the list that the server knows is an AES-GCM suite.
bool PreferChaCha(std::span<const std::uint16_t> clientSuites, bool aesGcmHardware);
// Whether this machine has AES and carry-less multiplication instructions.
bool HasAesGcmHardware();

// The ALPN choice: the first of "http/0.9", "http/1.0", "http/1.1", "h2", "h2c" that the
// client's list (wire form) holds; empty when none.
std::string_view ChooseAlpn(std::span<const unsigned char> clientList);

// The server name of a ClientHello's server_name extension body, exactly as sent; empty when
// the extension is absent. Fails for a malformed extension or a name no host can have (empty,
// longer than 255 bytes, a trailing dot, bytes outside printable ASCII).
Result<std::string_view> ParseServerName(std::span<const unsigned char> extension);

struct TlsOptions {
    // Decided once at start; tests pin it.
    bool aesGcmHardware = HasAesGcmHardware();
    std::chrono::seconds ticketKeyPeriod = std::chrono::hours(24);
    TicketKeys::Clock ticketClock;
    // Keys made elsewhere (shared by a cluster); null: keys of this listener's own.
    std::shared_ptr<TicketKeys> ticketKeys;
};

// The listener's TLS configuration: TLS 1.2 to 1.3, the six ECDHE AES-GCM and ChaCha20-Poly1305
// TLS 1.2 suites in the server's order of preference, ALPN, session tickets with rotated keys,
// no client certificates, and the certificate chosen per handshake by `selection`.
Result<std::shared_ptr<const net::TlsContext>> MakeTlsConfig(
    std::shared_ptr<const CertificateSelection> selection, TlsOptions options = {});

// The same, bound to the pages domain, the store file's path, the store, the ACME client, the
// DNS resolver (which must outlive the configuration), the gate and the back-off.
Result<std::shared_ptr<const net::TlsContext>> MakeTlsConfig(
    const std::string& pagesDomain, const std::string& cachePath,
    certificates::CertificatesCachePtr cache, acme::AcmeClientPtr acmeClient, dns::Resolver& dns,
    std::shared_ptr<gate::Gate> gate, std::shared_ptr<gate::Backoff> backoff,
    ClusterMark clusterMark = {}, std::shared_ptr<TicketKeys> ticketKeys = {});

}  // namespace vesk::server
