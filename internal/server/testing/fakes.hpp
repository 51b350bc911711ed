#pragma once

// Fakes for the certificate choice: DNS answers from a table, a gate that refuses the names of a
// table, and an ACME authority that issues self-signed certificates, fails on request, or holds
// each issuance until released. One clock, moved by the test, drives validity and back-off.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/certificates/certificates.hpp"
#include "internal/server/tls.hpp"

namespace vesk::server::testing {

namespace asio = boost::asio;

// A record for `domain` with a new self-signed certificate whose subject names it, falling due
// `validFor` from now (negative: already due).
inline certificates::CertificateWrapper MakeRecord(const std::string& domain,
                                                   std::chrono::hours validFor) {
    auto made = certificates::MakeFallbackCertificate(domain);
    if (!made) throw std::runtime_error(made.error().message);
    certificates::CertificateWrapper record = **made;
    record.Domain = domain;
    record.NotAfter = certificates::ZonedTime::Now().Add(validFor);
    return record;
}

class FakePeers {
public:
    std::map<std::string, std::string> cnames;  // set before use
    std::set<std::string> refused;              // names the gate refuses; set before use
    std::atomic<int> gateQuestions{0};
    std::atomic<bool> fail{false};
    std::atomic<bool> hold{false};
    std::atomic<int> cnameLookups{0};
    // The selection's clock: the instant the fake was made until a test moves it.
    std::atomic<std::chrono::system_clock::rep> clock{
        std::chrono::system_clock::now().time_since_epoch().count()};

    void Advance(std::chrono::system_clock::duration by) { clock += by.count(); }

    int Orders() const {
        std::lock_guard lock(mutex_);
        return orders_;
    }
    // Waits until `count` issuances have started.
    void WaitForOrders(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return orders_ >= count; });
    }
    // Lets every held issuance go on.
    void Release() {
        hold = false;
        std::lock_guard lock(mutex_);
        for (auto& timer : held_) {
            asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        }
        held_.clear();
    }

    SelectionPeers Peers() {
        SelectionPeers peers;
        peers.lookupCNAME = [this](std::string domain) -> asio::awaitable<Result<std::string>> {
            ++cnameLookups;
            auto it = cnames.find(domain);
            if (it == cnames.end()) co_return Fail("lookup " + domain + ": no such host");
            co_return it->second;
        };
        peers.obtainNewCertificate = [this](std::vector<std::string> domains, acme::AcmeClientPtr)
            -> asio::awaitable<Result<certificates::CertificateWrapper>> {
            auto timer = std::make_shared<asio::steady_timer>(
                co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            {
                std::lock_guard lock(mutex_);
                ++orders_;
                if (hold) held_.push_back(timer);
            }
            changed_.notify_all();
            if (hold) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            if (fail) co_return Fail("acme: error: 403 :: urn:ietf:params:acme:error:unauthorized");
            co_return MakeRecord(domains.front(), std::chrono::hours(24 * 60));
        };
        peers.now = [this] {
            return std::chrono::system_clock::time_point(
                std::chrono::system_clock::duration(clock.load()));
        };
        peers.mayOrder = [this](std::string serverName, std::string) -> asio::awaitable<bool> {
            ++gateQuestions;
            co_return !refused.contains(serverName);
        };
        peers.backoff = std::make_shared<gate::Backoff>(gate::Backoff::Options{.now = [this] {
            return cache::Clock::time_point(std::chrono::duration_cast<cache::Clock::duration>(
                std::chrono::system_clock::duration(clock.load())));
        }});
        return peers;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int orders_ = 0;
    std::vector<std::shared_ptr<asio::steady_timer>> held_;
};

}  // namespace vesk::server::testing
