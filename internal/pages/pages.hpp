#pragma once

// Page serving: one file of the branch "pages", fetched from Gitea's raw endpoint, typed by its
// extension, cached for six hours and revalidated with If-Modified-Since. A file larger than
// the per-file limit is passed on as it arrives instead, and not cached. Requests for a page
// whose download is under way wait for it and share what it brings when that is a page to
// hold or a missing file; when it is not (a file passed on as it arrives, Gitea failing), each
// then downloads on its own.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/body/body.hpp"
#include "internal/cache/expiring_cache.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/limits/limits.hpp"
#include "internal/net/http.hpp"

namespace vesk::pages {

namespace asio = boost::asio;

// One cached file. The content is shared, read-only, by every reply that serves it.
struct PageContentCache {
    body::SharedBody Content;
    std::string mimeType;  // possibly empty
    std::chrono::system_clock::time_point RequestedAt;
};

// The page cache and the downloads that fill it: one per server, shared by every event loop.
// The HTTP client must outlive it and every reply it starts.
class Pages {
public:
    // The cache's budget and per-file limit and the Gitea download limits come from `limits`.
    // A file stored in the cache goes into a sealed memory file while `sealedFiles` has a
    // place for it, else it stays on the heap.
    Pages(httpclient::Client& http, const limits::Limits& limits,
          body::FileAllowancePtr sealedFiles);
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    // Writes the whole reply into `w` (whose "Server" header is already set), or its head and a
    // body source that goes on downloading while the reply is sent. Runs on the awaiting
    // coroutine's executor; every call sends at most one request to Gitea, none when it shares
    // another's. Thread-safe.
    asio::awaitable<void> ServeFile(std::string username, std::string reponame, std::string path,
                                    std::string giteaUrl, net::Response& w);

    // How full the page cache is; takes no lock.
    cache::Fill CacheFill() const { return pageCache_.Published(); }

    // One entry of the cache (its layout stays in the implementation).
    struct CachedPage;

private:
    using CachedPagePtr = std::shared_ptr<const CachedPage>;
    // The downloads under way that later requests for the same page wait for.
    struct Flight;
    struct Flights;
    class Landing;

    asio::awaitable<Result<httpclient::Stream>> openFetch(
        std::string_view giteaUrl, std::string_view username, std::string_view reponame,
        std::string_view path, std::string_view key, const CachedPage* cached);

    httpclient::Client& http_;
    const limits::Duration giteaHead_;
    const limits::Duration giteaBodyIdle_;
    const limits::Duration giteaDownload_;
    const uint64_t fileLimit_;
    const body::FileAllowancePtr sealedFiles_;
    // The pageCache: one entry per user, repository and path.
    cache::ExpiringCache<CachedPagePtr> pageCache_;
    // Shared with the downloads, which may end after the pages (with their event loop).
    std::shared_ptr<Flights> flights_;
};

// The MIME type of a path by its extension; empty when no table knows it. The table is
// assembled once per process, on the first call.
std::string MimeTypeOf(std::string_view path);

// Inside the package; declared here for its tests.

// "giteaUrl/api/v1/repos/owner/repo/raw/path?ref=pages", each name and path segment
// percent-encoded as a path segment; `giteaUrl` is taken as it is.
std::string makeFetchUrl(std::string_view giteaUrl, std::string_view username,
                         std::string_view reponame, std::string_view path);

}  // namespace vesk::pages
