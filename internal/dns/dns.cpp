// Resolver: the caches in front of the stub resolver.

#include "internal/dns/dns.hpp"

#include <chrono>
#include <string>

#include "internal/dns/resolver.hpp"

namespace vesk::dns {

namespace {

using namespace std::chrono_literals;

// Both caches share these settings; `now` is taken by value so that the constructor can hand the
// same clock function to each of them.
cache::ExpiringCache<std::string>::Options answerCacheOptions(uint64_t cacheBytes,
                                                              cache::NowFunction now) {
    return {.expiry = 1h,
            .sweepInterval = 1h,
            .budgetBytes = cache::SmallEntriesBudget(cacheBytes),
            .valueBytes = [](const std::string& answer) { return cache::HeapBytes(answer); },
            .now = std::move(now)};
}

}  // namespace

Resolver::Resolver(Backend& backend, uint64_t cacheBytes, cache::NowFunction now)
    : backend_(backend),
      cnameCache_(answerCacheOptions(cacheBytes, now)),
      txtRepoCache_(answerCacheOptions(cacheBytes, now)) {}

asio::awaitable<Result<std::string>> Resolver::LookupCNAME(std::string domain) {
    if (auto hit = cnameCache_.Get(domain)) {
        // An empty value marks a failed lookup, so it becomes an error again here; the reason of
        // the first failure was not stored.
        if (hit->empty()) co_return Fail("Previous request failure");
        co_return std::move(*hit);
    }
    Result<std::string> canonical = co_await ResolveCanonicalName(backend_, domain);
    if (!canonical) {
        cnameCache_.Set(std::move(domain), "");
        co_return std::unexpected(std::move(canonical.error()));
    }
    std::string name = std::move(*canonical);
    if (!name.empty() && name.back() == '.') name.pop_back();
    // `name` is not moved into the cache because it is still returned below.
    cnameCache_.Set(std::move(domain), name);
    co_return name;
}

asio::awaitable<Result<std::string>> Resolver::LookupRepoTXT(std::string domain) {
    // Unlike in LookupCNAME, an empty hit is a valid answer and is returned as it is: the texts
    // named no repository.
    if (auto hit = txtRepoCache_.Get(domain)) co_return std::move(*hit);
    Result<std::vector<std::string>> texts =
        co_await ResolveTexts(backend_, "_vesk-pages." + domain);
    // Returning before the Set leaves the cache untouched, so the next call for this domain sends
    // its queries again.
    if (!texts) co_return std::unexpected(std::move(texts.error()));
    std::string repo = RepoFromTexts(*texts);
    txtRepoCache_.Set(std::move(domain), repo);
    co_return repo;
}

}  // namespace vesk::dns
