/*
 * Tests page serving against a fake Gitea on real connections. In most tests of the fixture a step
 * sets the fake's answer, runs ServeFile to its end, and then checks the reply, the log lines and
 * the requests the fake received. The cache is not looked into: whether it holds a page shows in
 * the next request, which carries If-Modified-Since if it does and gets a 304 that has no content
 * of its own. The two tests of shared downloads bring their own server, which holds back one
 * answer until the log shows that the other requests wait for it.
 */
#include "internal/pages/pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/httpclient/testing/fake_server.hpp"
#include "internal/log/log.hpp"
#include "internal/log/testing/log_capture.hpp"
#include "internal/net/testing/run.hpp"

// Replies are written with designated initializers that name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vesk::pages {
namespace {

using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;
using ::testing::HasSubstr;

TEST(PageFetchUrl, EncodesEachSegmentAndKeepsTheBaseUrl) {
    struct Case {
        const char* name;
        const char* base;
        const char* user;
        const char* repo;
        const char* path;
        const char* url;
    } cases[] = {
        {"plain", "http://g:3000", "alpha", "blog", "index.html",
         "http://g:3000/api/v1/repos/alpha/blog/raw/index.html?ref=pages"},
        {"slashes between segments stay", "http://g", "alpha", "blog", "a/b/c.css",
         "http://g/api/v1/repos/alpha/blog/raw/a/b/c.css?ref=pages"},
        {"base with trailing slash", "http://g/", "alpha", "blog", "x",
         "http://g//api/v1/repos/alpha/blog/raw/x?ref=pages"},
        {"base with a path", "https://g/forge", "alpha", "blog", "x",
         "https://g/forge/api/v1/repos/alpha/blog/raw/x?ref=pages"},
        {"query, fragment and percent in a name", "http://g", "alpha", "blog", "a?b#c%d.html",
         "http://g/api/v1/repos/alpha/blog/raw/a%3Fb%23c%25d.html?ref=pages"},
        {"blanks and non-ASCII", "http://g", "alpha", "blog", "my page/\xc3\xa9.html",
         "http://g/api/v1/repos/alpha/blog/raw/my%20page/%C3%A9.html?ref=pages"},
        {"names are encoded too", "http://g", "a b", "c?d", "x",
         "http://g/api/v1/repos/a%20b/c%3Fd/raw/x?ref=pages"},
        {"empty path", "http://g", "alpha", "blog", "",
         "http://g/api/v1/repos/alpha/blog/raw/?ref=pages"},
        {"trailing slash and empty segments", "http://g", "alpha", "blog", "a//b/",
         "http://g/api/v1/repos/alpha/blog/raw/a//b/?ref=pages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(makeFetchUrl(c.base, c.user, c.repo, c.path), c.url);
    }
}

// A fake Gitea whose answer the test sets per step, and a way to run ServeFile to its end.
class ServeFileTest : public ::testing::Test {
protected:
    // A Gitea that stops sending is given up on quickly.
    static limits::Limits testLimits() {
        // Just the waits for the head and for more of the body are shortened; the limit on the
        // whole download keeps its default. The stalled cases send 7 of 100 announced bytes and
        // then nothing, so they run into the 200 ms body limit.
        limits::Limits l = limits::Defaults(1ull << 30);
        l.giteaHead = std::chrono::milliseconds(200);
        l.giteaBodyIdle = std::chrono::milliseconds(200);
        return l;
    }

    void SetUp() override {
        log::SetLevel(log::Level::Debug);
        // The handler looks up the answer anew at each request, so a test can change what Gitea
        // says between two steps without restarting the server.
        gitea_ = std::make_unique<FakeServer>([this](const RecordedRequest&) {
            std::lock_guard lock(mutex_);
            return reply_;
        });
    }

    // The answer holds for all later requests until the next call, not just for one.
    void answer(Reply reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    // Sets no Content-Type, so the type that expectPage finds must come from the path's extension.
    static Reply ok(std::string body) { return Reply{.status = 200, .body = std::move(body)}; }

    // Runs one request of the user "alpha" to its end and returns the reply. The log is emptied
    // first, so logged() and allLines() afterwards speak of this request alone.
    net::Response serve(std::string path, std::string repo = "blog", std::string url = "") {
        // A default argument cannot read the non-static member gitea_, so the fake's address is
        // filled in here when the caller names none.
        if (url.empty()) url = gitea_->Url();
        logs_.Clear();
        net::Response w;
        // ServeFile expects this header to be there already; expectPage checks that it is still
        // there afterwards.
        w.SetHeader("Server", "vesk");
        EXPECT_NO_THROW(net::testing::RunAwaitable(pages_->ServeFile("alpha", repo, path, url, w)));
        return w;
    }

    // The requests Gitea got since the last call.
    std::vector<RecordedRequest> newRequests() {
        // Requests() returns the whole list since the server started, and seen_ is how much of it
        // was handed out before: with 1 seen and 3 recorded, the call returns the last two and
        // sets seen_ to 3. Calling it and ignoring the result therefore discards what came so far.
        auto all = gitea_->Requests();
        std::vector<RecordedRequest> fresh(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    bool logged(std::string_view level, std::string_view message) {
        return logs_.Logged(level, message);
    }
    std::string allLines() { return logs_.Text(); }

    // An empty `type` still requires the header to be present, with an empty value; that is how a
    // path of unknown type is answered. The ASSERTs guard the dereferences and leave just this
    // helper when they fail, so the calling test goes on.
    static void expectPage(const net::Response& w, std::string_view body, std::string_view type) {
        EXPECT_EQ(w.status, 200u);
        ASSERT_TRUE(w.body);
        EXPECT_EQ(*w.body, body);
        ASSERT_TRUE(w.Header("Content-Type"));
        EXPECT_EQ(*w.Header("Content-Type"), type);
        ASSERT_TRUE(w.Header("Server"));
        EXPECT_EQ(*w.Header("Server"), "vesk");
    }
    // No body and an empty body both pass, but text sent by Gitea with its error does not, nor
    // does a type for content that is not there.
    static void expectNotFound(const net::Response& w) {
        EXPECT_EQ(w.status, 404u);
        EXPECT_TRUE(!w.body || w.body->empty());
        EXPECT_FALSE(w.Header("Content-Type"));
    }

    // Declared before pages_, and so destroyed after it: the client has to outlive the pages that
    // hold a reference to it.
    httpclient::Client http_;
    // Held by pointer so that a test can put a new instance, and with it an empty cache, in its
    // place.
    std::unique_ptr<Pages> pages_ =
        std::make_unique<Pages>(http_, testLimits(), std::make_shared<body::FileAllowance>(16));
    std::unique_ptr<FakeServer> gitea_;
    // Guards reply_, which the test writes and the fake's handler reads.
    std::mutex mutex_;
    Reply reply_;
    log::testing::LogCapture logs_;
    // Index in gitea_'s list of the first request that newRequests() has not returned yet.
    size_t seen_ = 0;
};

// Follows one entry through its life: stored on a miss, confirmed twice by 304, replaced by a 200,
// and confirmed again with the new content.
TEST_F(ServeFileTest, MissFetchesStoresAndRevalidates) {
    answer(ok("<h1>hi</h1>"));
    net::Response first = serve("");
    expectPage(first, "<h1>hi</h1>", "text/html; charset=utf-8");
    auto requests = newRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The empty path was fetched as index.html, which is why the later request by that name finds
    // the entry.
    EXPECT_EQ(requests[0].target, "/api/v1/repos/alpha/blog/raw/index.html?ref=pages");
    // With nothing cached there is no date to send, and a conditional request could bring a 304
    // with no content to serve.
    EXPECT_FALSE(requests[0].Header("If-Modified-Since"));
    EXPECT_FALSE(requests[0].Header("User-Agent"));
    EXPECT_FALSE(requests[0].Header("Authorization"));
    EXPECT_TRUE(logged("debug", "Gitea API request returned 200")) << allLines();
    EXPECT_THAT(allLines(), HasSubstr("Page index.html requested from Gitea and cached in memory "
                                      "at "));

    // The empty path and "index.html" share one entry; Gitea confirms it unchanged.
    answer(Reply{.status = 304});
    net::Response second = serve("index.html");
    expectPage(second, "<h1>hi</h1>", "text/html; charset=utf-8");
    // Compares the pointers, not the text: both replies must refer to the same body in memory.
    EXPECT_EQ(second.body.get(), first.body.get()) << "cached content must be shared, not copied";
    requests = newRequests();
    ASSERT_EQ(requests.size(), 1u);
    // Kept for the comparison after the next request, where the date must not have moved.
    auto since = requests[0].Header("If-Modified-Since");
    ASSERT_TRUE(since);
    EXPECT_TRUE(std::regex_match(
        *since, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z]{2} \\d{4} "
                           "\\d\\d:\\d\\d:\\d\\d GMT")))
        << *since;
    EXPECT_TRUE(logged("debug", "Returning index.html from cache"));
    EXPECT_TRUE(logged("debug", "Found alpha:blog/index.html in cache. Adding '" + *since +
                                    "' as If-Modified-Since"));
    EXPECT_TRUE(logged("debug", "Page index.html is unchanged and cached in memory"));

    // A 304 leaves the entry as it was: the same date goes out again.
    serve("index.html");
    requests = newRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("If-Modified-Since"), since);

    // A full answer replaces the entry.
    answer(ok("v2"));
    expectPage(serve("index.html"), "v2", "text/html; charset=utf-8");
    // A 304 has no content, so "v2" can now come from the cache alone: the full answer was stored,
    // not just passed to its requester.
    answer(Reply{.status = 304});
    expectPage(serve("index.html"), "v2", "text/html; charset=utf-8");
}

// Each case starts with an empty cache, stores the page if asked to, gets the failing answer once,
// and then probes the cache with a 304. The 404 is the one answer here that removes an entry;
// after a 403, a 500 or a broken body the old copy remains for later requests.
TEST_F(ServeFileTest, ErrorStatusesAreNeverContent) {
    struct Case {
        const char* name;
        bool cachedBefore;
        Reply reply;
        bool servesCached;     // else 404
        // Separate from servesCached because the two can differ: when the connection closes after
        // 7 of 100 bytes the reply is a 404, yet the entry stays and the next request is served
        // from it. When the same 7 bytes are followed by silence, the cached copy is served at
        // once.
        bool entryStays;       // the next request still revalidates
        const char* errorLog;  // nullptr: no error line
    } cases[] = {
        {"404 on a miss", false, Reply{.status = 404, .body = "not found"}, false, false, nullptr},
        {"404 drops the entry", true, Reply{.status = 404, .body = "not found"}, false, false,
         nullptr},
        {"500 on a miss", false, Reply{.status = 500, .body = "boom"}, false, false,
         "Failed to get file alpha/blog/page.css (500 Internal Server Error)"},
        {"500 serves the cached copy", true, Reply{.status = 500, .body = "boom"}, true, true,
         "Failed to get file alpha/blog/page.css (500 Internal Server Error)"},
        {"403 serves the cached copy", true, Reply{.status = 403}, true, true,
         "Failed to get file alpha/blog/page.css (403 Forbidden)"},
        {"304 to an unconditional request", false, Reply{.status = 304}, false, false,
         "Failed to get file alpha/blog/page.css (304 Not Modified)"},
        {"cut-off body with a cached copy", true,
         Reply{.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"),
               .close = true},
         false, true, ""},
        {"cut-off body on a miss", false,
         Reply{.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"),
               .close = true},
         false, false, ""},
        // A body that stops coming within its idle limit is no answer.
        {"stalled body with a cached copy", true,
         Reply{.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")}, true,
         true, nullptr},
        {"stalled body on a miss", false,
         Reply{.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")}, false,
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Entries left by the previous case would turn the "on a miss" cases into revalidations.
        pages_ = std::make_unique<Pages>(
            http_, testLimits(), std::make_shared<body::FileAllowance>(16));  // an empty cache
        if (c.cachedBefore) {
            answer(ok("body{}"));
            expectPage(serve("page.css"), "body{}", "text/css; charset=utf-8");
        }
        // Drops the request that stored the page, so that the count below covers the failing
        // answer alone.
        newRequests();

        answer(c.reply);
        net::Response w = serve("page.css");
        if (c.servesCached) {
            expectPage(w, "body{}", "text/css; charset=utf-8");
            EXPECT_TRUE(logged("debug", "Request failed but page page.css is cached in memory"));
        } else {
            expectNotFound(w);
        }
        // A 404 is an ordinary outcome and logs no error. A failing status does so even when the
        // cached copy is served, while a body that stalls with a copy at hand does not.
        if (c.errorLog == nullptr) {
            EXPECT_THAT(allLines(), ::testing::Not(HasSubstr("level=error")));
        } else if (*c.errorLog != '\0') {
            EXPECT_TRUE(logged("error", c.errorLog)) << allLines();
        } else {
            // These cases have no status to name as the reason, so the line is fixed just up to
            // the bracket that opens it.
            EXPECT_THAT(allLines(), HasSubstr("level=error msg=\"Failed to get file "
                                              "alpha/blog/page.css ("));
        }
        // Exactly one: a failed request is not repeated.
        ASSERT_EQ(newRequests().size(), 1u);

        // What the cache holds now shows in the next request.
        answer(Reply{.status = 304});
        // The 304 tells the two states apart in both directions. With an entry, the request
        // carries the date and the reply is the stored "body{}"; without one, the request is
        // unconditional and a 304 to it counts as a failure, hence 404.
        net::Response next = serve("page.css");
        auto requests = newRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Header("If-Modified-Since").has_value(), c.entryStays);
        if (c.entryStays) {
            expectPage(next, "body{}", "text/css; charset=utf-8");
        } else {
            expectNotFound(next);
        }
    }
}

// Gitea's 203 is taken as content, but the visitor gets a 200: expectPage insists on that status,
// so Gitea's own is not copied into the reply.
TEST_F(ServeFileTest, OtherSuccessStatusesAreContent) {
    answer(Reply{.status = 203, .body = "{}"});
    expectPage(serve("data.json"), "{}", "application/json");
}

TEST_F(ServeFileTest, GiteaOutOfReach) {
    // Nothing listens on port 1 of the loopback.
    const std::string down = "http://127.0.0.1:1";
    // Without a cached copy an unreachable Gitea looks like a missing file to the visitor; the
    // error line in the log is what tells them apart.
    net::Response miss = serve("a.png", "blog", down);
    expectNotFound(miss);
    EXPECT_THAT(allLines(), HasSubstr("level=error msg=\"Failed to get file alpha/blog/a.png ("));

    answer(ok("PNG"));
    expectPage(serve("a.png"), "PNG", "image/png");
    // The page was stored by way of another base URL and is still found, since an entry is
    // identified by user, repository and path and not by Gitea's address.
    net::Response hit = serve("a.png", "blog", down);
    expectPage(hit, "PNG", "image/png");
    EXPECT_TRUE(logged("debug", "Request failed but page a.png is cached in memory"));
    // With a copy to serve, the failed connection leaves the debug line above and no error, unlike
    // a 500 from Gitea, which is logged as an error either way.
    EXPECT_THAT(allLines(), ::testing::Not(HasSubstr("level=error")));
}

// A segment "." or ".." has a meaning of its own in a URL: resolving "a/../b" gives "b", so the
// request could name something other than the file asked for. The paths put such a segment at the
// start, in the middle, at the end and behind a leading slash.
TEST_F(ServeFileTest, DotSegmentsAreRefusedWithoutARequest) {
    for (const char* path : {".", "..", "./a", "../a", "a/./b", "a/../b", "a/..", "/../x"}) {
        SCOPED_TRACE(path);
        expectNotFound(serve(path));
    }
    // Checked once after the loop, so it covers all the paths above: the 404 came without asking
    // Gitea.
    EXPECT_TRUE(newRequests().empty());
    // Dots inside a name are no dot segments.
    answer(ok("x"));
    for (const char* path : {"...", "a/..b", ".well-known/x", "a./b"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(serve(path).status, 200u);
    }
    // The four paths differ, so none is answered by another's download, and each has to reach
    // Gitea.
    EXPECT_EQ(newRequests().size(), 4u);
}

// Only a path that is empty from the start becomes index.html. A lone "/" loses its slash and is
// fetched as the empty path, with no extension and so an empty type. The extension is looked up
// without regard to case, but the target keeps the capitals of LOGO.PNG.
TEST_F(ServeFileTest, PathsAndTypesAsRequested) {
    struct Case {
        const char* name;
        const char* path;
        const char* target;
        const char* type;
    } cases[] = {
        {"single slash becomes the empty path", "/", "/api/v1/repos/alpha/blog/raw/?ref=pages", ""},
        {"one leading slash dropped", "/x.js", "/api/v1/repos/alpha/blog/raw/x.js?ref=pages",
         "text/javascript; charset=utf-8"},
        {"trailing slash fetched unchanged", "docs/",
         "/api/v1/repos/alpha/blog/raw/docs/?ref=pages", ""},
        {"capital extension", "LOGO.PNG", "/api/v1/repos/alpha/blog/raw/LOGO.PNG?ref=pages",
         "image/png"},
        {"unknown extension", "a.zzzunknown", "/api/v1/repos/alpha/blog/raw/a.zzzunknown?ref=pages",
         ""},
        {"odd characters", "a?b#c%d.json",
         "/api/v1/repos/alpha/blog/raw/a%3Fb%23c%25d.json?ref=pages", "application/json"},
    };
    answer(ok("content"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::Response w = serve(c.path);
        expectPage(w, "content", c.type);
        auto requests = newRequests();
        // The cases share one cache, but their paths differ, so each is a miss and makes one
        // request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, c.target);
    }
}

// Both repositories have a file of the same path. Once both are stored, the 304 forces each reply
// out of the cache, where a key without the repository would give "two" for both.
TEST_F(ServeFileTest, RepositoriesHaveEntriesOfTheirOwn) {
    answer(ok("one"));
    expectPage(serve("x.html", "one"), "one", "text/html; charset=utf-8");
    answer(ok("two"));
    expectPage(serve("x.html", "two"), "two", "text/html; charset=utf-8");
    answer(Reply{.status = 304});
    expectPage(serve("x.html", "one"), "one", "text/html; charset=utf-8");
    expectPage(serve("x.html", "two"), "two", "text/html; charset=utf-8");
    auto requests = newRequests();
    ASSERT_EQ(requests.size(), 4u);
    // Entries 0 and 1 are the two downloads; 2 and 3 are the revalidations, each sent to its own
    // repository.
    EXPECT_EQ(requests[2].target, "/api/v1/repos/alpha/one/raw/x.html?ref=pages");
    EXPECT_EQ(requests[3].target, "/api/v1/repos/alpha/two/raw/x.html?ref=pages");
}

// The base is joined as it stands, so its slash and the one before "api" both reach Gitea.
TEST_F(ServeFileTest, BaseUrlWithTrailingSlash) {
    answer(ok("x"));
    expectPage(serve("a.html", "blog", gitea_->Url() + "/"), "x", "text/html; charset=utf-8");
    auto requests = newRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "//api/v1/repos/alpha/blog/raw/a.html?ref=pages");
}

// Requests for one page that come while its download is under way wait for it and share what
// it brings: a page to hold, fetched or revalidated, or a missing file make one download in
// all. What cannot be shared (a file passed on as it arrives, Gitea failing) each then
// downloads on its own, after the first: nobody is left waiting.
TEST_F(ServeFileTest, ConcurrentRequestsForOnePageShareItsDownload) {
    // PassedOn is a reply that ServeFile leaves with a body source, its content still arriving.
    enum class Expect { Page, NotFound, PassedOn };
    struct Case {
        const char* title;
        bool cachedBefore;  // one request stored the page before the concurrent ones
        Reply reply;        // Gitea's answer to the concurrent ones
        // Requests Gitea gets from the concurrent run alone. Where nothing can be shared it is 5:
        // the first download, then one for each of the 4 that waited.
        size_t downloads;
        Expect expect;
    } cases[] = {
        {"first requests of a page", false, ok("small page"), 1, Expect::Page},
        {"a cached page revalidated", true, Reply{.status = 304}, 1, Expect::Page},
        {"a missing file", false, Reply{.status = 404}, 1, Expect::NotFound},
        {"a file too large to hold", false, ok(std::string(4096, 'L')), 5, Expect::PassedOn},
        {"Gitea failing", false, Reply{.status = 500}, 5, Expect::NotFound},
    };
    constexpr size_t kRequests = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        limits::Limits l = testLimits();
        // Divides the cases: the 10 bytes of "small page" can be held, the 4096 bytes of the large
        // file cannot.
        l.pageFileBytes = 1024;
        Pages pages(http_, l, std::make_shared<body::FileAllowance>(16));
        // Nothing but the log shows that a request waits for another's download, so its debug line
        // is counted. Rewording that line in the implementation would leave this count at 0.
        auto joined = [&] {
            size_t n = 0;
            for (const auto& line : logs_.Lines()) {
                n += line.find("is being downloaded for another request") != std::string::npos;
            }
            return n;
        };
        std::mutex gateMutex;
        bool gated = !c.cachedBefore;  // the next request waits until the others joined it
        Reply reply = ok("small page");
        FakeServer gitea([&](const RecordedRequest&) {
            std::unique_lock lock(gateMutex);
            // The exchange lets just one request take the gate; those after it are answered at
            // once. The lock is released during the wait so that they are not held up by it.
            if (std::exchange(gated, false)) {
                lock.unlock();
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                // Waits for the other 4 requests. The deadline lets the test end with a wrong
                // count instead of hanging if they never join.
                while (joined() < kRequests - 1 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                lock.lock();
            }
            return reply;
        });
        boost::asio::io_context io;
        size_t passedOn = 0;
        // Spawns one request per element and runs the loop on this thread until all have ended.
        // The coroutines and handlers hold references into `replies`, so it must not grow
        // meanwhile.
        auto run = [&](std::vector<net::Response>& replies) {
            for (auto& w : replies) {
                w.SetHeader("Server", "vesk");
                boost::asio::co_spawn(io,
                                      pages.ServeFile("alpha", "blog", "page.html", gitea.Url(), w),
                                      [&](std::exception_ptr e) {
                                          EXPECT_FALSE(e);
                                          // Its download goes with it, so that the loop runs out of
                                          // work.
                                          passedOn += w.bodySource != nullptr;
                                          w.bodySource.reset();
                                      });
            }
            // A loop that ran out of work stays stopped, and run() would return at once; the
            // cached case runs it a second time.
            io.restart();
            io.run();
        };
        // This first request passes with the gate open, since no others come that it could wait
        // for. The gate is closed only afterwards, for the revalidation.
        if (c.cachedBefore) {
            std::vector<net::Response> first(1);
            run(first);
            expectPage(first[0], "small page", "text/html; charset=utf-8");
            std::lock_guard lock(gateMutex);
            gated = true;
        }
        {
            std::lock_guard lock(gateMutex);
            reply = c.reply;
        }
        const size_t before = gitea.Requests().size();
        // Emptied before the requests start, so that joined() counts the waiters of this run
        // alone.
        logs_.Clear();
        std::vector<net::Response> replies(kRequests);
        run(replies);
        const auto requests = gitea.Requests();
        ASSERT_EQ(requests.size() - before, c.downloads);
        if (c.cachedBefore) {
            EXPECT_TRUE(requests.back().Header("If-Modified-Since"));
        }
        EXPECT_EQ(passedOn, c.expect == Expect::PassedOn ? kRequests : 0);
        for (const auto& w : replies) {
            switch (c.expect) {
                case Expect::Page:
                    expectPage(w, "small page", "text/html; charset=utf-8");
                    break;
                case Expect::NotFound:
                    expectNotFound(w);
                    break;
                case Expect::PassedOn:
                    // The body source was dropped in the completion handler, so there is no
                    // content left to compare.
                    EXPECT_EQ(w.status, 200u);
                    break;
            }
        }
    }
}

// Requests on several loops share one download; each resumes on its own loop's thread, where
// its connection lives, however many wait on each loop.
TEST_F(ServeFileTest, RequestsSharingADownloadResumeOnTheirOwnLoops) {
    // Three loops with four requests each make 12: one downloads and 11 wait, most of them on
    // other threads than the one where the download ends.
    constexpr size_t kLoops = 3;
    constexpr size_t kPerLoop = 4;
    constexpr size_t kRequests = kLoops * kPerLoop;
    auto joined = [&] {
        size_t n = 0;
        for (const auto& line : logs_.Lines()) {
            n += line.find("is being downloaded for another request") != std::string::npos;
        }
        return n;
    };
    // Atomic because the fake's handler takes it by exchange: the first request finds true and
    // waits, later ones would find false.
    std::atomic<bool> gated{true};
    FakeServer gitea([&](const RecordedRequest&) {
        if (gated.exchange(false)) {
            // The first download lands only once every other request waits for it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (joined() < kRequests - 1 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return ok("shared page");
    });
    logs_.Clear();

    // Both vectors get their full size at once, because the coroutines keep references to their
    // elements.
    struct Loop {
        boost::asio::io_context io;
        std::thread::id thread;
        std::vector<net::Response> replies = std::vector<net::Response>(kPerLoop);
        std::vector<std::thread::id> resumedOn = std::vector<std::thread::id>(kPerLoop);
    };
    // Held by pointer: an io_context cannot be moved, and the references into a Loop must stay
    // valid while the vector grows.
    std::vector<std::unique_ptr<Loop>> loops;
    // Guards `done`, which the completion handlers on all the loops' threads increase.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    size_t done = 0;
    for (size_t l = 0; l < kLoops; ++l) {
        Loop& loop = *loops.emplace_back(std::make_unique<Loop>());
        for (size_t i = 0; i < kPerLoop; ++i) {
            net::Response& w = loop.replies[i];
            w.SetHeader("Server", "vesk");
            // Where the request goes on once served: there its connection writes the reply.
            // Parameters, not captures: the coroutine outlives this lambda.
            auto request = [](Pages& pages, std::string url, net::Response& w,
                              std::thread::id& resumedOn) -> boost::asio::awaitable<void> {
                co_await pages.ServeFile("alpha", "blog", "shared.html", std::move(url), w);
                // Runs right after ServeFile resumes, so it records the thread on which the
                // awaiting coroutine goes on.
                resumedOn = std::this_thread::get_id();
            };
            boost::asio::co_spawn(loop.io, request(*pages_, gitea.Url(), w, loop.resumedOn[i]),
                                  [&](std::exception_ptr e) {
                                      EXPECT_FALSE(e);
                                      std::lock_guard lock(doneMutex);
                                      ++done;
                                      doneChanged.notify_all();
                                  });
        }
    }
    std::vector<std::thread> threads;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    for (auto& loop : loops) {
        // Keeps run() from returning until the guards are dropped, so that no loop stops early
        // while requests on the others are still under way.
        work.push_back(boost::asio::make_work_guard(loop->io));
        // Binds the Loop itself; the loop variable is gone by the time the thread may use it.
        threads.emplace_back([&loop = *loop] {
            // Written before run() and read by the test only after the join, so it needs no lock.
            loop.thread = std::this_thread::get_id();
            loop.io.run();
        });
    }
    {
        std::unique_lock lock(doneMutex);
        // The predicate covers a finish that came before this wait began. The 30 seconds exceed
        // the gate's 20, so a gate that gave up can still be followed by the replies. Running out
        // of time is not reported here but by the check of `done` below.
        doneChanged.wait_for(lock, std::chrono::seconds(30), [&] { return done == kRequests; });
    }
    // Must come before the joins: with its guard in place a loop's run() does not return, and
    // join() would wait forever.
    work.clear();
    for (auto& t : threads) t.join();

    // Ends the test here if a request is unfinished, since its reply and thread id would mean
    // nothing.
    ASSERT_EQ(done, kRequests);
    // One download served all three loops, so the sharing goes across threads and not just within
    // a loop.
    EXPECT_EQ(gitea.Requests().size(), 1u);
    for (size_t l = 0; l < kLoops; ++l) {
        for (size_t i = 0; i < kPerLoop; ++i) {
            SCOPED_TRACE(::testing::Message() << "loop " << l << ", request " << i);
            expectPage(loops[l]->replies[i], "shared page", "text/html; charset=utf-8");
            // If the thread that ended the download resumed the waiters directly, those of the
            // other loops would show its id here.
            EXPECT_EQ(loops[l]->resumedOn[i], loops[l]->thread);
        }
    }
}

}  // namespace
}  // namespace vesk::pages
