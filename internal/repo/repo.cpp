#include "internal/repo/repo.hpp"

#include <chrono>

#include "internal/cache/expiring_cache.hpp"
#include "internal/log/log.hpp"

namespace vesk::repo {

namespace {

using namespace std::chrono_literals;
using RepositoryPtr = std::shared_ptr<const gitea::Repository>;

// Every entry holds a repository record of its own beside the path inside.
size_t resolutionBytes(const PageCacheEntry& entry) {
    size_t bytes = cache::HeapBytes(entry.Path);
    if (entry.Repository) {
        bytes +=
            cache::SharedBlockBytes<gitea::Repository>() + cache::HeapBytes(entry.Repository->name);
    }
    return bytes;
}

// The pathCache key.
std::string pageCacheKey(std::string_view domain, std::string_view path) {
    std::string key;
    key.reserve(domain.size() + path.size() + 1);
    key.append(domain).append("/").append(path);
    return key;
}

}  // namespace

Resolver::Resolver(dns::Resolver& dns, uint64_t cacheBytes)
    : dns_(dns),
      pathCache_({.expiry = 1h,
                  .sweepInterval = 1h,
                  .budgetBytes = cache::SmallEntriesBudget(cacheBytes),
                  .valueBytes = resolutionBytes}) {}

// Looks up one named repository and, when there is an alias, checks its CNAME file against it.
asio::awaitable<Result<RepositoryPtr>> Resolver::lookupRepository(
    std::string username, std::string reponame, std::string cname,
    const gitea::Client& giteaClient) {
    log::Debug("Looking up repository {}/{}", username, reponame);
    Result<gitea::Repository> found = co_await giteaClient.GetRepo(username, reponame);
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto record = std::make_shared<const gitea::Repository>(std::move(*found));

    if (!cname.empty()) {
        // The record's spelling of the name, which may differ in case from the request's.
        Result<std::string> file =
            co_await giteaClient.GetFile(username, record->name, "pages", "CNAME");
        if (!file) {
            log::Error("Could not verify CNAME of {}/{}: {}\n", username, record->name,
                       file.error().message);
            co_return std::unexpected(std::move(file.error()));
        }
        if (trimLineFeeds(*file) != cname) co_return Fail("CNAME mismatch");
    }
    co_return record;
}

// The same, and caches the repository under `key` with `path` as the path inside.
asio::awaitable<Result<RepositoryPtr>> Resolver::lookupRepositoryAndCache(
    std::string username, std::string reponame, std::string key, std::string path,
    std::string cname, const gitea::Client& giteaClient) {
    Result<RepositoryPtr> record = co_await lookupRepository(
        std::move(username), std::move(reponame), std::move(cname), giteaClient);
    if (record) pathCache_.Set(std::move(key), PageCacheEntry{*record, std::move(path)});
    co_return record;
}

// The repository a request without a path would be served from: the one the TXT record of
// `lookupDomain` names, else the one named after it.
asio::awaitable<std::string> Resolver::repositoryWithoutPath(const std::string& lookupDomain) {
    Result<std::string> txt = co_await dns_.LookupRepoTXT(lookupDomain);
    if (txt && !txt->empty()) {
        log::Info("TXT lookup for {} resulted in choosing repository {}", lookupDomain, *txt);
        co_return std::move(*txt);
    }
    co_return lookupDomain;
}

asio::awaitable<Result<void>> Resolver::AliasServed(std::string username, std::string cname,
                                                    const gitea::Client& giteaClient) {
    std::string reponame = co_await repositoryWithoutPath(cname);
    Result<RepositoryPtr> record =
        co_await lookupRepository(username, std::move(reponame), cname, giteaClient);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return Result<void>();
}

std::string_view trimLineFeeds(std::string_view content) {
    while (!content.empty() && content.front() == '\n') content.remove_prefix(1);
    while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    return content;
}

asio::awaitable<Result<PageCacheEntry>> Resolver::RepoFromPath(std::string username,
                                                               std::string host, std::string cname,
                                                               std::string path,
                                                               const gitea::Client& giteaClient) {
    const std::string key = pageCacheKey(host, path);
    if (std::optional<PageCacheEntry> hit = pathCache_.Get(key)) co_return std::move(*hit);

    if (size_t slash = path.find('/'); slash != std::string::npos) {
        std::string first = path.substr(0, slash);
        std::string inner = path.substr(slash + 1);
        log::Debug("Trying repository {}", first);
        // A failure here only means the first segment names no repository for this site.
        Result<RepositoryPtr> record =
            co_await lookupRepositoryAndCache(username, first, key, inner, cname, giteaClient);
        if (record) co_return PageCacheEntry{std::move(*record), std::move(inner)};
    }

    const std::string& lookupDomain = cname.empty() ? host : cname;
    std::string reponame = co_await repositoryWithoutPath(lookupDomain);

    log::Debug("Trying repository {}/{}", username, reponame);
    Result<RepositoryPtr> record =
        co_await lookupRepositoryAndCache(username, reponame, key, path, cname, giteaClient);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return PageCacheEntry{std::move(*record), std::move(path)};
}

}  // namespace vesk::repo
