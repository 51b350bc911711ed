#pragma once

// Repository resolution: which repository of a user serves a request, and which path inside it
// names the file. Successful resolutions are cached for an hour.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "internal/cache/expiring_cache.hpp"
#include "internal/dns/dns.hpp"
#include "internal/error/error.hpp"
#include "internal/gitea/gitea.hpp"

namespace vesk::repo {

namespace asio = boost::asio;

// One cached resolution. The record is shared by every request that hits the entry and never
// changed after it is stored.
struct PageCacheEntry {
    std::shared_ptr<const gitea::Repository> Repository;
    std::string Path;  // inside the repository, without a leading "/"
};

// The resolutions of one server, shared by every event loop; thread-safe. `dns` must outlive it.
class Resolver {
public:
    // The cache holds up to `cacheBytes`.
    Resolver(dns::Resolver& dns, uint64_t cacheBytes);
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // `path` is the request path without its leading "/"; `cname` is empty for hosts of the
    // pages domain, else the canonical name the alias points to. On failure the error is the
    // one of the last try. Completes on the awaiting coroutine's executor.
    asio::awaitable<Result<PageCacheEntry>> RepoFromPath(std::string username, std::string host,
                                                         std::string cname, std::string path,
                                                         const gitea::Client& giteaClient);

    // Whether a request through the alias `cname` (the canonical name, owned by `username`)
    // without a path would be served: the repository the TXT record names, else the one named
    // after `cname`, exists and its CNAME file holds `cname`. Stores nothing; the error is the
    // one of that try. Completes on the awaiting coroutine's executor.
    asio::awaitable<Result<void>> AliasServed(std::string username, std::string cname,
                                              const gitea::Client& giteaClient);

    // How full the resolution cache is; takes no lock.
    cache::Fill CacheFill() const { return pathCache_.Published(); }

private:
    asio::awaitable<Result<std::shared_ptr<const gitea::Repository>>> lookupRepository(
        std::string username, std::string reponame, std::string cname,
        const gitea::Client& giteaClient);
    asio::awaitable<std::string> repositoryWithoutPath(const std::string& lookupDomain);
    asio::awaitable<Result<std::shared_ptr<const gitea::Repository>>> lookupRepositoryAndCache(
        std::string username, std::string reponame, std::string key, std::string path,
        std::string cname, const gitea::Client& giteaClient);

    dns::Resolver& dns_;
    // Keyed by host + "/" + path.
    cache::ExpiringCache<PageCacheEntry> pathCache_;
};

// Inside the package; declared here for its tests.

// The text of a CNAME file without the line feeds at its start and end (nothing else trimmed).
std::string_view trimLineFeeds(std::string_view content);

}  // namespace vesk::repo
