#pragma once

// The exchange with the authority: JSON helpers, the directory and the transport that signs
// requests and keeps the nonce pool.

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acme/internal.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/pki/pki.hpp"

namespace vesk::acme::detail {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleepFor(Clock::duration d);

// A duration spread randomly over [d/2, 3d/2], like the usual exponential back-off.
Clock::duration randomized(Clock::duration d);

std::string str(const json::object& obj, std::string_view key);

Result<json::object> parseObject(std::string_view body);

struct Directory {
    std::string newNonce;
    std::string newAccount;
    std::string newOrder;
};

// Requests to the authority: the plain GET of the directory, HEAD for nonces and signed POSTs.
class Transport {
public:
    // `http` outlives the transport.
    Transport(TrustSettings trust, httpclient::Client& http);

    httpclient::Request request(std::string method, std::string url) const;

    // A plain request; a status of 400 or more is the answer's problem.
    asio::awaitable<Result<httpclient::Response>> send(httpclient::Request r);

    void pushNonce(std::string nonce);

    asio::awaitable<Result<std::string>> nonce(const std::string& newNonceUrl);

    // One signed POST (payload nullopt: POST-as-GET), repeated with a fresh nonce while the
    // authority answers badNonce: back-off from 200 ms, at most 5 s apart, 20 s in all. A
    // status of 400 or more is the answer's problem.
    asio::awaitable<Result<httpclient::Response>> post(const pki::Key& key, std::string kid,
                                                       const std::string& newNonceUrl,
                                                       std::string url,
                                                       std::optional<std::string> payload,
                                                       size_t maxBodyBytes = 0);

    // The same POST with its retries, the final answer handed back whatever its status: for a
    // caller that reads more of a refusal than its problem.
    asio::awaitable<Result<httpclient::Response>> postAnswer(const pki::Key& key, std::string kid,
                                                             const std::string& newNonceUrl,
                                                             std::string url,
                                                             std::optional<std::string> payload,
                                                             size_t maxBodyBytes = 0);

private:
    asio::awaitable<Result<httpclient::Response>> postOnce(
        const pki::Key& key, const std::string& kid, const std::string& newNonceUrl,
        const std::string& url, const std::optional<std::string>& payload, size_t maxBodyBytes);

    TrustSettings trust_;
    httpclient::Client& http_;
    std::string userAgent_;
    std::mutex nonceMutex_;
    std::vector<std::string> nonces_;  // guarded by nonceMutex_; the newest is handed out first
};

}  // namespace vesk::acme::detail
