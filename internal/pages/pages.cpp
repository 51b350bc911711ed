#include "internal/pages/pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/log/log.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/net/http_text.hpp"

namespace vesk::pages {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
// An answer that is no file (an error, "not modified") gives its connection back when its body
// is no longer than this; a longer one is dropped with its connection.
constexpr size_t kDiscardBytes = 64 * 1024;

}  // namespace

// An entry is shared, never changed once stored: a hit copies one pointer, not the type text.
// The If-Modified-Since value of the entry is fixed with it, so it is formatted once.
struct Pages::CachedPage {
    PageContentCache page;
    std::string ifModifiedSince;
};

// One download of a page, and the requests that wait for it.
struct Pages::Flight {
    // What the download leaves to those that waited: the page it served (fetched or
    // revalidated), a missing file, or nothing they can use (they download on their own).
    enum class Outcome { Own, Page, NotFound };

    std::mutex mutex;
    // The rest guarded by mutex.
    bool landed = false;
    Outcome outcome = Outcome::Own;
    CachedPagePtr page;
    struct Waiter {
        asio::any_io_executor loop;              // where the request runs
        std::move_only_function<void()> resume;  // resumes it; called on `loop`
    };
    std::vector<Waiter> waiting;

    // Waits until the download has landed; resumes on the awaiting coroutine's executor.
    asio::awaitable<void> Landed() {
        const auto executor = co_await asio::this_coro::executor;
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this, &executor](auto handler) {
                auto resumeOn = asio::get_associated_executor(handler, executor);
                std::unique_lock lock(mutex);
                if (landed) {
                    lock.unlock();
                    asio::post(resumeOn, std::move(handler));
                    return;
                }
                asio::any_io_executor loop = resumeOn;
                waiting.push_back(
                    {std::move(loop), [resumeOn, handler = std::move(handler)]() mutable {
                         asio::dispatch(resumeOn, std::move(handler));
                     }});
            },
            asio::use_awaitable);
    }
};

struct Pages::Flights {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Flight>> underWay;  // guarded by mutex
};

// Held by the request that downloads: however its coroutine ends (even destroyed with its
// loop), the page is no longer under way and those that waited go on.
class Pages::Landing {
public:
    Landing(std::shared_ptr<Flights> flights, std::string key, std::shared_ptr<Flight> flight)
        : flights_(std::move(flights)), key_(std::move(key)), flight_(std::move(flight)) {}
    Landing(const Landing&) = delete;
    Landing& operator=(const Landing&) = delete;
    ~Landing() {
        {
            std::lock_guard lock(flights_->mutex);
            flights_->underWay.erase(key_);
        }
        std::vector<Flight::Waiter> waiting;
        {
            std::lock_guard lock(flight_->mutex);
            flight_->landed = true;
            flight_->outcome = outcome_;
            flight_->page = std::move(page_);
            waiting.swap(flight_->waiting);
        }
        resumeByLoop(std::move(waiting));
    }

    void Share(CachedPagePtr page) {
        outcome_ = Flight::Outcome::Page;
        page_ = std::move(page);
    }
    void ShareNotFound() { outcome_ = Flight::Outcome::NotFound; }

private:
    // One post per loop resumes all that wait there, in the order they came: a post to a
    // loop waiting for its sockets costs that loop a wake-up, and a page shared by dozens of
    // requests would otherwise wake it once for each of them.
    static void resumeByLoop(std::vector<Flight::Waiter> waiting) {
        std::vector<std::pair<asio::any_io_executor, std::vector<std::move_only_function<void()>>>>
            loops;
        for (auto& waiter : waiting) {
            auto same = std::find_if(loops.begin(), loops.end(),
                                     [&](const auto& loop) { return loop.first == waiter.loop; });
            if (same == loops.end()) {
                loops.emplace_back(waiter.loop, std::vector<std::move_only_function<void()>>());
                same = std::prev(loops.end());
            }
            same->second.push_back(std::move(waiter.resume));
        }
        for (auto& [loop, resumes] : loops) {
            asio::post(loop, [resumes = std::move(resumes)]() mutable {
                for (auto& resume : resumes) resume();
            });
        }
    }

    std::shared_ptr<Flights> flights_;
    std::string key_;
    std::shared_ptr<Flight> flight_;
    Flight::Outcome outcome_ = Flight::Outcome::Own;
    CachedPagePtr page_;
};

namespace {

using CachedPage = Pages::CachedPage;

// The blocks of make_shared for the entry and for its content, the content's buffer and the
// two texts.
size_t cachedPageBytes(const std::shared_ptr<const CachedPage>& cached) {
    if (!cached) return 0;
    size_t bytes = cache::SharedBlockBytes<CachedPage>() + cache::HeapBytes(cached->page.mimeType) +
                   cache::HeapBytes(cached->ifModifiedSince);
    if (const auto& content = cached->page.Content) {
        bytes += content->HeldBytes();
    }
    return bytes;
}

bool hasDotSegment(std::string_view path) {
    for (;;) {
        size_t slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        if (segment == "." || segment == "..") return true;
        if (slash == std::string_view::npos) return false;
        path.remove_prefix(slash + 1);
    }
}

// Appends `segment` percent-encoded as a path segment, without a string of its own.
void appendEncodedSegment(std::string& out, std::string_view segment) {
    size_t size = boost::urls::encoded_size(segment, boost::urls::pchars);
    size_t at = out.size();
    out.resize(at + size);
    boost::urls::encode(out.data() + at, size, segment, boost::urls::pchars);
}

void replyWith(net::Response& w, const PageContentCache& page) {
    w.SetHeader("Content-Type", page.mimeType);
    w.status = 200;
    w.body = page.Content;
}

// How a file fetch from Gitea went, as the metrics tell it.
metrics::GiteaOutcome giteaOutcome(const Result<httpclient::Stream>& fetched) {
    if (!fetched) {
        return fetched.error().IsTimeout() ? metrics::GiteaOutcome::TimedOut
                                           : metrics::GiteaOutcome::ConnectFailed;
    }
    return metrics::GiteaOutcomeOf(fetched->head.status);
}

void replyNotFound(net::Response& w) {
    w.status = 404;
    w.body = nullptr;
}

// A file too large for the cache, passed on to the client as it arrives from Gitea. Gitea sends
// no faster than the client takes it; destroying the source stops the download.
class PassedOn final : public net::BodySource {
public:
    PassedOn(std::unique_ptr<httpclient::BodyReader> reader, std::string first,
             std::optional<uint64_t> length, std::string path)
        : reader_(std::move(reader)),
          first_(std::move(first)),
          length_(length),
          path_(std::move(path)) {}

    ~PassedOn() override {
        if (!ended_) {
            log::Debug("Page {} abandoned after {} bytes, download stopped", path_, sent_);
        }
    }

    std::optional<uint64_t> Length() const override { return length_; }

    asio::awaitable<Result<std::string_view>> Next() override {
        if (ended_) co_return std::string_view();
        std::string_view piece;
        if (!first_.empty()) {
            current_.swap(first_);
            first_.clear();
            piece = current_;
        } else {
            auto next = co_await reader_->Next();
            if (!next) {
                ended_ = true;
                log::Debug("Page {} cut short after {} bytes ({})", path_, sent_,
                           next.error().message);
                co_return Fail(next.error().message);
            }
            piece = *next;
        }
        // The transports end a body where its framing says; one that falls short of its
        // length is a failure above.
        if (piece.empty()) {
            ended_ = true;
            log::Debug("Page {} passed on whole, {} bytes", path_, sent_);
            co_return piece;
        }
        sent_ += piece.size();
        co_return piece;
    }

private:
    std::unique_ptr<httpclient::BodyReader> reader_;
    std::string first_;    // what had arrived before the file turned out too large
    std::string current_;  // holds `first_` while the client writes it
    std::optional<uint64_t> length_;
    std::string path_;
    uint64_t sent_ = 0;
    bool ended_ = false;
};

// The Content-Length of an answer, when it has a valid one.
std::optional<uint64_t> announcedLength(const httpclient::Response& head) {
    auto text = head.Header("Content-Length");
    if (!text) return std::nullopt;
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return length;
}

// Reads a body that is not content to its end, when it is short, so that its connection can
// carry the next download.
asio::awaitable<void> discard(httpclient::BodyReader& body) {
    size_t read = 0;
    while (read <= kDiscardBytes) {
        auto piece = co_await body.Next();
        if (!piece || piece->empty()) co_return;
        read += piece->size();
    }
}

// The body read whole while it stays within `limit` bytes; nullopt once it grows past, with
// what was read left in `body`.
asio::awaitable<Result<bool>> readWithin(httpclient::BodyReader& reader, uint64_t limit,
                                         std::string& body) {
    for (;;) {
        auto piece = co_await reader.Next();
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        if (piece->empty()) co_return true;
        body.append(*piece);
        if (body.size() > limit) co_return false;
    }
}

// The pageCache key: "username:reponame/path".
std::string pageKey(std::string_view username, std::string_view reponame, std::string_view path) {
    std::string key;
    key.reserve(username.size() + reponame.size() + path.size() + 2);
    key.append(username).append(":").append(reponame).append("/").append(path);
    return key;
}

}  // namespace

std::string makeFetchUrl(std::string_view giteaUrl, std::string_view username,
                         std::string_view reponame, std::string_view path) {
    static const std::string ref =
        "?ref=" + boost::urls::encode("pages", boost::urls::unreserved_chars);
    std::string url;
    url.reserve(giteaUrl.size() + username.size() + reponame.size() + path.size() + 64);
    url.append(giteaUrl).append("/api/v1/repos/");
    appendEncodedSegment(url, username);
    url += '/';
    appendEncodedSegment(url, reponame);
    url.append("/raw/");
    for (;;) {
        size_t slash = path.find('/');
        appendEncodedSegment(url, path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        url += '/';
        path.remove_prefix(slash + 1);
    }
    url.append(ref);
    return url;
}

Pages::Pages(httpclient::Client& http, const limits::Limits& limits,
             body::FileAllowancePtr sealedFiles)
    : http_(http),
      giteaHead_(limits.giteaHead),
      giteaBodyIdle_(limits.giteaBodyIdle),
      giteaDownload_(limits.giteaDownload),
      fileLimit_(limits.pageFileBytes),
      sealedFiles_(std::move(sealedFiles)),
      pageCache_({.expiry = 6h,
                  .sweepInterval = 1h,
                  .budgetBytes = limits.pageCacheBytes,
                  .largestEntryBytes = limits.pageFileBytes,
                  .valueBytes = cachedPageBytes}),
      flights_(std::make_shared<Flights>()) {}

// Starts the download of one file, revalidating `cached` when there is one. The request is
// built here rather than in ServeFile: Send keeps its own copy, and ServeFile's coroutine frame
// stays small enough for the allocator's per-thread cache.
asio::awaitable<Result<httpclient::Stream>> Pages::openFetch(
    std::string_view giteaUrl, std::string_view username, std::string_view reponame,
    std::string_view path, std::string_view key, const CachedPage* cached) {
    // No User-Agent of our own and no credentials: this is a plain anonymous download.
    httpclient::Request request;
    request.method = "GET";
    request.url = makeFetchUrl(giteaUrl, username, reponame, path);
    request.timeout = giteaDownload_;
    request.headTimeout = giteaHead_;
    request.bodyIdleTimeout = giteaBodyIdle_;
    request.connectTimeout = kConnectTimeout;
    request.followRedirects = true;
    if (cached) {
        log::Debug("Found {} in cache. Adding '{}' as If-Modified-Since", key,
                   cached->ifModifiedSince);
        request.headers.push_back({"If-Modified-Since", cached->ifModifiedSince});
    }
    return http_.Open(std::move(request));
}

asio::awaitable<void> Pages::ServeFile(std::string username, std::string reponame, std::string path,
                                       std::string giteaUrl, net::Response& w) {
    if (path.empty()) path = "/index.html";
    if (path.starts_with('/')) path.erase(0, 1);
    if (hasDotSegment(path)) {
        metrics::CountPage(metrics::PageOutcome::NotFound);
        replyNotFound(w);
        co_return;
    }

    const std::string key = pageKey(username, reponame, path);
    std::shared_ptr<Flight> flight;
    bool leads = false;
    {
        std::lock_guard lock(flights_->mutex);
        auto& underWay = flights_->underWay[key];
        if (!underWay) {
            underWay = std::make_shared<Flight>();
            leads = true;
        }
        flight = underWay;
    }
    std::optional<Landing> landing;
    if (leads) {
        landing.emplace(flights_, key, std::move(flight));
    } else {
        log::Debug("Page {} is being downloaded for another request: waiting for it", path);
        co_await flight->Landed();
        // Landed: what it left no longer changes.
        if (flight->outcome == Flight::Outcome::Page) {
            replyWith(w, flight->page->page);
            co_return;
        }
        if (flight->outcome == Flight::Outcome::NotFound) {
            replyNotFound(w);
            co_return;
        }
    }

    CachedPagePtr cached = pageCache_.Get(key).value_or(nullptr);
    if (cached) log::Debug("Returning {} from cache", path);

    auto failed = [&](std::string_view reason) {
        log::Error("Failed to get file {}/{}/{} ({})", username, reponame, path, reason);
    };
    // Gitea out of reach, or not answering properly: keep the site up from memory.
    auto serveCachedOrNotFound = [&] {
        if (cached) {
            log::Debug("Request failed but page {} is cached in memory", path);
            metrics::CountPage(metrics::PageOutcome::HitGiteaFailed);
            replyWith(w, cached->page);
        } else {
            metrics::CountPage(metrics::PageOutcome::NotFound);
            replyNotFound(w);
        }
    };

    const auto asked = std::chrono::steady_clock::now();
    auto outcome = co_await openFetch(giteaUrl, username, reponame, path, key, cached.get());
    metrics::CountGitea(metrics::GiteaKind::Raw, giteaOutcome(outcome),
                        std::chrono::steady_clock::now() - asked);
    if (!outcome) {
        // Nothing of an answer arrived, or not in time.
        if (!cached) failed(outcome.error().message);
        serveCachedOrNotFound();
        co_return;
    }
    httpclient::BodyReader& body = *outcome->body;
    const long status = outcome->head.status;
    log::Debug("Gitea API request returned {}", status);

    if (cached && status == 304) {
        co_await discard(body);
        log::Debug("Page {} is unchanged and cached in memory", path);
        metrics::CountPage(metrics::PageOutcome::HitNotModified);
        replyWith(w, cached->page);
        if (landing) landing->Share(cached);
        co_return;
    }
    // An error status is never content: a missing file is gone from the cache too, any other
    // error is Gitea failing us.
    if (status == 404) {
        co_await discard(body);
        pageCache_.Remove(key);
        metrics::CountPage(metrics::PageOutcome::NotFound);
        replyNotFound(w);
        if (landing) landing->ShareNotFound();
        co_return;
    }
    if (status < 200 || status > 299) {
        co_await discard(body);
        failed(net::StatusText(status));
        serveCachedOrNotFound();
        co_return;
    }

    const uint64_t fileLimit = fileLimit_;
    const std::optional<uint64_t> length = announcedLength(outcome->head);
    std::string content;
    bool whole = false;
    if (!length || *length <= fileLimit) {
        if (length) content.reserve(*length);
        auto read = co_await readWithin(body, fileLimit, content);
        if (!read) {
            // A body cut short is never stored nor served; the older entry stays for later
            // requests. One that stopped coming in time counts as no answer.
            if (cached && read.error().IsTimeout()) {
                serveCachedOrNotFound();
            } else {
                failed(read.error().message);
                metrics::CountPage(metrics::PageOutcome::NotFound);
                replyNotFound(w);
            }
            co_return;
        }
        whole = *read;
    }
    if (!whole) {
        // Too large to hold: the client gets it as it arrives, and nothing is kept.
        pageCache_.Remove(key);
        log::Debug(
            "Page {} requested from Gitea is larger than {} bytes: passed on as it arrives, "
            "not cached",
            path, fileLimit);
        w.SetHeader("Content-Type", MimeTypeOf(path));
        w.status = 200;
        w.body = nullptr;
        metrics::CountPage(metrics::PageOutcome::Streamed);
        w.bodySource =
            std::make_unique<PassedOn>(std::move(outcome->body), std::move(content), length, path);
        co_return;
    }

    auto fresh = std::make_shared<CachedPage>();
    PageContentCache& page = fresh->page;
    page.Content = body::Body::Sealed(std::move(content), sealedFiles_);
    page.mimeType = MimeTypeOf(path);
    page.RequestedAt = std::chrono::system_clock::now();
    fresh->ifModifiedSince = net::FormatHttpDate(page.RequestedAt);
    pageCache_.Set(key, fresh);
    log::Debug("Page {} requested from Gitea and cached in memory at {}", path,
               log::FormatTime(page.RequestedAt));
    metrics::CountPage(metrics::PageOutcome::MissDownloaded);
    replyWith(w, page);
    if (landing) landing->Share(std::move(fresh));
}

}  // namespace vesk::pages
