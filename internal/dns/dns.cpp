// LookupCNAME and LookupRepoTXT: the caches in front of the stub resolver.

#include "internal/dns/dns.hpp"

#include <atomic>
#include <chrono>
#include <string>

#include "internal/cache/expiring_cache.hpp"
#include "internal/dns/resolver.hpp"
#include "internal/limits/limits.hpp"

namespace vesk::dns {

namespace {

using namespace std::chrono_literals;

std::atomic<std::chrono::nanoseconds::rep> cacheClockOffset{0};
std::atomic<Backend*> testBackend{nullptr};

cache::Clock::time_point cacheNow() {
    return cache::Clock::now() + std::chrono::duration_cast<cache::Clock::duration>(
                                     std::chrono::nanoseconds(cacheClockOffset.load()));
}

Backend& backend() {
    Backend* fake = testBackend.load();
    return fake != nullptr ? *fake : SystemBackend();
}

// Process-wide and never destroyed: lookups still running while the process ends must not meet
// a destroyed cache. Created on first use, after the limits are read.
cache::ExpiringCache<std::string>& newAnswerCache() {
    return *new cache::ExpiringCache<std::string>(
        {.expiry = 1h,
         .sweepInterval = 1h,
         .budgetBytes = cache::SmallEntriesBudget(limits::Current().dnsCacheBytes),
         .valueBytes = [](const std::string& answer) { return cache::HeapBytes(answer); },
         .now = cacheNow});
}

// Values: the canonical name, or the empty text for a failed lookup.
cache::ExpiringCache<std::string>& cnameCache() {
    static cache::ExpiringCache<std::string>& instance = newAnswerCache();
    return instance;
}

// Values: the repository name, possibly empty. Failures are never stored.
cache::ExpiringCache<std::string>& txtRepoCache() {
    static cache::ExpiringCache<std::string>& instance = newAnswerCache();
    return instance;
}

}  // namespace

asio::awaitable<Result<std::string>> LookupCNAME(std::string domain) {
    if (auto hit = cnameCache().Get(domain)) {
        if (hit->empty()) co_return Fail("Previous request failure");
        co_return std::move(*hit);
    }
    Result<std::string> canonical = co_await ResolveCanonicalName(backend(), domain);
    if (!canonical) {
        cnameCache().Set(std::move(domain), "");
        co_return std::unexpected(std::move(canonical.error()));
    }
    std::string name = std::move(*canonical);
    if (!name.empty() && name.back() == '.') name.pop_back();
    cnameCache().Set(std::move(domain), name);
    co_return name;
}

asio::awaitable<Result<std::string>> LookupRepoTXT(std::string domain) {
    if (auto hit = txtRepoCache().Get(domain)) co_return std::move(*hit);
    Result<std::vector<std::string>> texts =
        co_await ResolveTexts(backend(), "_vesk-pages." + domain);
    if (!texts) co_return std::unexpected(std::move(texts.error()));
    std::string repo = RepoFromTexts(*texts);
    txtRepoCache().Set(std::move(domain), repo);
    co_return repo;
}

void ClearCachesForTest() {
    cnameCache().Clear();
    txtRepoCache().Clear();
}

void SetBackendForTest(Backend* fake) { testBackend.store(fake); }

void AdvanceCacheClockForTest(std::chrono::nanoseconds by) { cacheClockOffset += by.count(); }

}  // namespace vesk::dns
