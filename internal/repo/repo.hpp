#pragma once

// Repository resolution: which repository of a user serves a request, and which path inside it
// names the file. Successful resolutions are cached for an hour.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "internal/error/error.hpp"
#include "internal/gitea/gitea.hpp"

namespace vesk::repo {

namespace asio = boost::asio;

struct PageCacheEntry {
    std::shared_ptr<const gitea::Repository> Repository;
    std::string Path;  // inside the repository, without a leading "/"
};

// `path` is the request path without its leading "/"; `cname` is empty for hosts of the pages
// domain. On failure the error is the one of the last try.
asio::awaitable<Result<PageCacheEntry>> RepoFromPath(std::string username, std::string host,
                                                     std::string cname, std::string path,
                                                     const gitea::Client& giteaClient);

void ClearCacheForTest();

}  // namespace vesk::repo
