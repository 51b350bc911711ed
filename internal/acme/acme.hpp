#pragma once

// The ACME (RFC 8555) account, the protocol client built on it and the HTTP-01 challenge
// responder. Everything that talks to the network is a coroutine over the asynchronous HTTP
// client and asio timers: an issuance that waits for the authority holds no thread, so it can run
// from inside a TLS handshake.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acme/budget.hpp"
#include "internal/error/error.hpp"
#include "internal/pki/pki.hpp"

namespace vesk::httpclient {
class Client;
}

namespace vesk::acme {

namespace asio = boost::asio;

using PrivateKey = pki::Key;

// The account object as the authority returned it, reduced to the members the account file holds.
struct AccountBody {
    std::string status;
    std::vector<std::string> contact;
    bool termsOfServiceAgreed = false;
    std::string orders;
    bool onlyReturnExisting = false;
    // The binding object as compact JSON text; empty when there is none.
    std::string externalAccountBinding;
};

// The registration record: the account URL (the "Location" of the registration answer) and the
// account object.
struct RegistrationResource {
    AccountBody body;
    std::string uri;
};

// The system's account at the authority. It belongs to the client and does not change after start.
class AcmeAccount {
public:
    std::string Email;
    std::optional<RegistrationResource> Registration;
    PrivateKey Key;

    const std::string& GetEmail() const { return Email; }
    const std::optional<RegistrationResource>& GetRegistration() const { return Registration; }
    const PrivateKey& GetPrivateKey() const { return Key; }

    // Writes the account file atomically (temporary file, fsync, rename; a new file gets 0600, an
    // existing one keeps its mode). A failure is logged at error level with the path and cause.
    void FlushToDisk(const std::string& storage) const;
};

// The exact bytes of the account file for `account` (compact JSON, members in file order).
std::string EncodeAccountFile(const AcmeAccount& account);
// Reads an account file's content. A missing member ("contact" and "status" included), a member
// of the wrong type, or a key that is not an ECDSA key fails.
Result<AcmeAccount> DecodeAccountFile(std::string_view content);

// One issuance as the caller wants it. The server sets only the names and the bundle; a key of
// the caller's own, a requested validity and a preferred chain (the common name of the top
// issuer) are honoured too, while must-staple fails the issuance (not supported).
struct ObtainRequest {
    std::vector<std::string> domains;  // the first is the certificate's main name
    std::string privateKeyPem;         // empty: the client makes a new RSA 2048 key
    bool bundle = true;                // append the issuer chain to the certificate
    bool mustStaple = false;
    std::optional<std::chrono::system_clock::time_point> notBefore;
    std::optional<std::chrono::system_clock::time_point> notAfter;
    std::string preferredChain;
    bool alwaysDeactivateAuthorizations = false;
};

struct ObtainResult {
    std::string domain;             // the main name in ASCII form
    std::string certUrl;            // the certificate's URL at the authority
    std::string privateKey;         // PEM, "RSA PRIVATE KEY" (PKCS #1) for keys made here
    std::string certificate;        // PEM, the server certificate then its issuer chain
    std::string issuerCertificate;  // PEM, the issuer chain alone (empty when none was sent)
};

// The challenges a responder answers: (name, token) -> key authorisation. The responder adds and
// removes its own; another source (a table shared by several instances) can stand in for the
// in-process one. Thread-safe; called from any thread, never waits.
class PendingChallenges {
public:
    struct Match {
        std::string domain;
        std::string keyAuth;
    };
    virtual ~PendingChallenges() = default;

    virtual void Add(std::string domain, std::string token, std::string keyAuth) = 0;
    virtual void Remove(const std::string& domain, const std::string& token) = 0;
    // Whether any challenge with `token` is pending, whatever its name.
    virtual bool HasToken(std::string_view token) const = 0;
    // The challenge with `token` whose name `host` begins with (the longest such name).
    virtual std::optional<Match> Find(std::string_view token, std::string_view host) const = 0;
};
using PendingChallengesPtr = std::shared_ptr<PendingChallenges>;

// The table of this process alone.
PendingChallengesPtr MakeInProcessChallenges();

// The challenges of every instance of a cluster, in a store they all reach, so that a validation
// may reach any instance. The responder asks it only for a token its own table does not hold.
// Thread-safe; each operation completes on the awaiting coroutine's executor.
class SharedChallenges {
public:
    virtual ~SharedChallenges() = default;

    // Stores the challenge so that every instance finds it; done (committed) before the
    // authority is asked to validate.
    virtual asio::awaitable<Result<void>> Publish(std::string domain, std::string token,
                                                  std::string keyAuth) = 0;
    // Removes it once its challenge has closed. Never fails: an entry that cannot be removed
    // now is let go by its age.
    virtual asio::awaitable<void> Withdraw(std::string domain, std::string token) = 0;
    // The challenges with `token`; empty when there are none or the store does not answer
    // within its short limit.
    virtual asio::awaitable<std::vector<PendingChallenges::Match>> Find(std::string token) = 0;
};
using SharedChallengesPtr = std::shared_ptr<SharedChallenges>;

// The HTTP-01 challenge responder. One listener answers every pending challenge: it opens with
// the first Present and closes with the CleanUp of the last pending one. The listener, its
// accept loop and the connections' time limits are net's plain HTTP server's, with keep-alive
// off. Thread-safe.
class ChallengeResponder {
public:
    // `host` empty: all interfaces; `port` empty: 80. `challenges` null: a table of this
    // process's own. With `shared`, every challenge presented is published there too, and a
    // token the table does not hold is looked up there before it is answered.
    ChallengeResponder(std::string host, std::string port, PendingChallengesPtr challenges = {},
                       SharedChallengesPtr shared = {});
    ~ChallengeResponder();
    ChallengeResponder(const ChallengeResponder&) = delete;
    ChallengeResponder& operator=(const ChallengeResponder&) = delete;

    // "host:port", with an IPv6 literal host in brackets.
    const std::string& Address() const { return address_; }

    // Opens the listener on `io` for as long as the responder lives: in a cluster another
    // instance's challenge may be validated here at any time. Fails with "could not start HTTP
    // server for challenge: %w". Blocks while a host name is looked up; for the start.
    Result<void> ListenAlways(asio::io_context& io);

    // The port the open listener is bound to (the one the system chose for port "0"); 0 while
    // none is open.
    unsigned short Port() const;

    // Serves the key authorisation for (`domain`, `token`), opening the listener on the
    // awaiting coroutine's io_context when none is open. Fails with "could not start HTTP
    // server for challenge: %w" when the listener cannot be opened, and with "could not share
    // the challenge: %w" when the shared store does not take it.
    asio::awaitable<Result<void>> Present(std::string domain, std::string token,
                                          std::string keyAuth);
    // Stops serving `token`; with the last pending challenge it closes the listener and waits
    // until serving has stopped. Never fails; a token that is not being presented is ignored.
    asio::awaitable<void> CleanUp(std::string token);

private:
    struct Impl;
    std::string address_;
    std::shared_ptr<Impl> impl_;
};

// The handle of the ACME client: one per run, shared by every handshake. The interface exists so
// that tests of its users can put an authority of their own in its place.
class AcmeClient {
public:
    virtual ~AcmeClient() = default;

    // Runs one whole issuance: order, authorisations, HTTP-01 challenges through the installed
    // responder, finalisation, download. Completes on the awaiting coroutine's executor. Safe to
    // run for several names at once.
    virtual asio::awaitable<Result<ObtainResult>> Obtain(ObtainRequest request) = 0;

    // Installs the solver for "http-01". Never fails.
    virtual void SetChallengeResponder(std::shared_ptr<ChallengeResponder> responder) = 0;

    // Installs the budget that every order must pass before it is placed; a refused order
    // fails the issuance. Without one, orders are not counted.
    virtual void SetOrderBudget(std::shared_ptr<OrderBudget> budget) = 0;

    virtual const AcmeAccount& Account() const = 0;
};
using AcmeClientPtr = std::shared_ptr<AcmeClient>;

// Loads the account file at `storage` and builds the client on `acmeServer` (the directory URL).
// No registration takes place. Every request to the authority goes through `http`, which the
// caller keeps alive for as long as the client lives.
asio::awaitable<Result<AcmeClientPtr>> ClientFromFile(std::string storage, std::string acmeServer,
                                                      httpclient::Client& http);

// Makes a P-256 key, registers a new account agreeing to the terms of service, writes the
// account file and builds the client; `http` as for ClientFromFile.
asio::awaitable<Result<AcmeClientPtr>> GenerateNewAccount(std::string email, std::string storage,
                                                          std::string acmeServer,
                                                          httpclient::Client& http);

// The same two for start-up code outside any coroutine: they run on a private event loop and
// return when done.
Result<AcmeClientPtr> ClientFromFileBlocking(std::string storage, std::string acmeServer,
                                             httpclient::Client& http);
Result<AcmeClientPtr> GenerateNewAccountBlocking(std::string email, std::string storage,
                                                 std::string acmeServer, httpclient::Client& http);

// "vesk/<version> (<build kind>; linux; <processor>)".
std::string UserAgent();

}  // namespace vesk::acme
