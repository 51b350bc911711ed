#pragma once

// The ACME client behind AcmeClient: the account, the directory and the transport, with the
// registration (built with the client) and the obtain operation (issuance.cpp).

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/acme/acme.hpp"
#include "internal/acme/detail/order.hpp"
#include "internal/acme/detail/transport.hpp"

namespace vesk::acme::detail {

class Client final : public AcmeClient, public std::enable_shared_from_this<Client> {
public:
    Client(AcmeAccount account, Directory directory, std::shared_ptr<Transport> transport)
        : account_(std::move(account)),
          directory_(std::move(directory)),
          transport_(std::move(transport)) {
        if (account_.Registration) kid_ = account_.Registration->uri;
    }

    asio::awaitable<Result<ObtainResult>> Obtain(ObtainRequest request) override;

    void SetChallengeResponder(std::shared_ptr<ChallengeResponder> responder) override;

    void SetOrderBudget(std::shared_ptr<OrderBudget> budget) override;

    const AcmeAccount& Account() const override { return account_; }

    // Registration (RFC 8555 section 7.3); a 409 answer is an existing account and no error.
    asio::awaitable<Result<RegistrationResource>> Register();

    // Keeps the client alive for the whole issuance.
    static asio::awaitable<Result<ObtainResult>> runObtain(std::shared_ptr<Client> self,
                                                           ObtainRequest request);

    void SetRegistration(RegistrationResource reg) {
        kid_ = reg.uri;
        account_.Registration = std::move(reg);
    }

private:
    asio::awaitable<Result<httpclient::Response>> post(std::string url,
                                                       std::optional<std::string> payload,
                                                       size_t maxBodyBytes = 0);

    asio::awaitable<Result<Authorization>> getAuthorization(std::string url);

    asio::awaitable<Result<Order>> getOrder(std::string url);

    std::string keyAuthorization(const std::string& token) const;

    std::shared_ptr<ChallengeResponder> responder();

    // Step 3: every authorisation of the order, fetched side by side, started 55555555 ns
    // apart so that a burst stays under the authority's request rate.
    asio::awaitable<Result<std::vector<Authorization>>> getAuthorizations(const Order& order);

    static std::string failureText(const std::map<std::string, std::string>& failures);

    // Step 7: give back what the order holds, so a failed issuance does not leave pending
    // authorisations at the authority.
    asio::awaitable<void> deactivateAuthorizations(const Order& order);

    static Result<bool> authorizationDone(const Authorization& authz);

    // Step 5 for one name: present, trigger, poll the authorisation until it is decided.
    asio::awaitable<Result<void>> solveHttp01(const Authorization& authz, const Challenge& chal,
                                              std::shared_ptr<ChallengeResponder> responder);

    asio::awaitable<Result<void>> validate(const std::string& domain, const Challenge& chal);

    // Steps 4 and 5: choose a solver per name and solve one name after another.
    asio::awaitable<std::map<std::string, std::string>> solve(
        std::vector<Authorization> authorizations);

    // Steps 12 and 13: the certificate and its "alternate" chains (fetched, not used).
    struct Chain {
        std::string url;
        std::string certificate;  // as received: the server certificate, then its issuers
        std::string issuer;       // everything after the first PEM block
    };

    // The certificate's default chain first, then every chain its answer links as "alternate".
    asio::awaitable<Result<std::vector<Chain>>> download(const std::string& url);

    // True when the topmost certificate of an issuer chain was issued by `name` (common name).
    static bool issuedBy(const std::string& issuerPem, const std::string& name);

    // Everything after the first PEM block: the issuer chain the authority bundled.
    static std::string issuerChainOf(const std::string& pem);

    // Takes the order's certificate into `result` once the order is valid; false while it is not
    // yet.
    asio::awaitable<Result<bool>> takeCertificate(const Order& o, const ObtainRequest& request,
                                                  ObtainResult& result);

    // Steps 8 to 13.
    asio::awaitable<Result<ObtainResult>> getForOrder(const std::vector<std::string>& domains,
                                                      const Order& order,
                                                      const ObtainRequest& request);

    asio::awaitable<Result<ObtainResult>> obtain(ObtainRequest request);

    AcmeAccount account_;
    const Directory directory_;
    std::shared_ptr<Transport> transport_;
    std::string kid_;  // the account URL once registered; fixed for the run after start

    std::mutex mutex_;
    std::shared_ptr<ChallengeResponder> responder_;  // guarded by mutex_
    std::shared_ptr<OrderBudget> budget_;            // guarded by mutex_
};

}  // namespace vesk::acme::detail
