#pragma once

// Repository resolution: which repository of a user serves a request, and which path inside it
// names the file. Successful resolutions are cached for an hour.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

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

// `path` is the request path without its leading "/"; `cname` is empty for hosts of the pages
// domain, else the canonical name the alias points to. On failure the error is the one of the
// last try. Completes on the awaiting coroutine's executor.
asio::awaitable<Result<PageCacheEntry>> RepoFromPath(std::string username, std::string host,
                                                     std::string cname, std::string path,
                                                     const gitea::Client& giteaClient);

void ClearCacheForTest();

// Inside the package; declared here for its tests.

// The pathCache key: `domain` + "/" + `path`.
std::string makePageCacheKey(std::string_view domain, std::string_view path);
// The text of a CNAME file without the line feeds at its start and end (nothing else trimmed).
std::string_view trimLineFeeds(std::string_view content);

}  // namespace vesk::repo
