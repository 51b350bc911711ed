#pragma once

// Page serving: one file of the branch "pages", fetched from Gitea's raw endpoint, typed by its
// extension, cached for six hours and revalidated with If-Modified-Since. A file larger than
// the per-file limit is passed on as it arrives instead, and not cached.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/body/body.hpp"
#include "internal/net/http.hpp"

namespace vesk::pages {

namespace asio = boost::asio;

// One cached file. The content is shared, read-only, by every reply that serves it.
struct PageContentCache {
    body::SharedBody Content;
    std::string mimeType;  // possibly empty
    std::chrono::system_clock::time_point RequestedAt;
};

// Writes the whole reply into `w` (whose "Server" header is already set), or its head and a
// body source that goes on downloading while the reply is sent. Runs on the awaiting
// coroutine's executor; every call sends at most one request to Gitea. A file stored in the
// cache goes into a sealed memory file when `sealedFiles` has a place for it; without one, the
// pages' own allowance (a quarter of the descriptor limit at the first call) counts.
asio::awaitable<void> ServeFile(std::string username, std::string reponame, std::string path,
                                std::string giteaUrl, net::Response& w,
                                body::FileAllowancePtr sealedFiles = nullptr);

// The MIME type of a path by its extension; empty when no table knows it. The table is
// assembled once per process, on the first call.
std::string MimeTypeOf(std::string_view path);

void ClearCacheForTest();

// Inside the package; declared here for its tests.

// The pageCache key: "username:reponame/path".
std::string makePageContentCacheEntry(std::string_view username, std::string_view reponame,
                                      std::string_view path);
// "giteaUrl/api/v1/repos/owner/repo/raw/path?ref=pages", each name and path segment
// percent-encoded as a path segment; `giteaUrl` is taken as it is.
std::string makeFetchUrl(std::string_view giteaUrl, std::string_view username,
                         std::string_view reponame, std::string_view path);
// An HTTP date in IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::chrono::system_clock::time_point time);

}  // namespace vesk::pages
