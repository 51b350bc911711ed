/*
 * Checks how a request's host, alias and path turn into a repository and a path inside it, and
 * which HTTP requests that costs. Each test registers replies by exact request target, runs a
 * resolution to its end and then compares the result, the targets the fake server recorded and the
 * captured log lines. The list of targets is the main evidence: it shows the order of the tries,
 * and an empty list shows that the cache answered. Caches, routes and the count of requests
 * already seen live in the fixture, so tests that loop over cases reset what an earlier case would
 * leave behind.
 */
#include "internal/repo/repo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/dns/dns.hpp"
#include "internal/dns/testing/fake_backend.hpp"
#include "internal/httpclient/testing/fake_server.hpp"
#include "internal/log/log.hpp"
#include "internal/log/testing/log_capture.hpp"
#include "internal/net/testing/run.hpp"

// Replies are written with designated initializers that name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vesk::repo {
namespace {

using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;
using net::testing::RunAwaitable;

// Pins down that trimming works on line feeds at the two ends only. In "a.pages.example\r\n" the
// line feed goes and the carriage return stays, and "a\nb\n" keeps its inner line feed.
TEST(RepoCnameFile, OnlyLineFeedsAreTrimmed) {
    struct Case {
        const char* content;
        const char* trimmed;
    } cases[] = {
        {"a.pages.example", "a.pages.example"},
        {"a.pages.example\n", "a.pages.example"},
        {"\n\na.pages.example\n\n\n", "a.pages.example"},
        {"a.pages.example\r\n", "a.pages.example\r"},
        {" a.pages.example", " a.pages.example"},
        {"a.pages.example\t\n", "a.pages.example\t"},
        {"a\nb\n", "a\nb"},
        {"\n\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(log::Quote(c.content));
        EXPECT_EQ(trimLineFeeds(c.content), c.trimmed);
    }
}

// A fake Gitea with repositories and CNAME files set per test, and a DNS without TXT records
// unless a test adds some: resolution then goes on with the repository named after the domain.
constexpr const char* kHost = "alpha.pages.example";

// Tests fill routes_ through repository() and cnameFile(), call resolve(), then look at
// newTargets() and the log. The server's handler and the two setters all take mutex_, so a route
// can be added while the server is up.
class RepoFromPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::SetLevel(log::Level::Debug);
        // Targets are matched whole, query string included. Whatever has no route gets a 404, and
        // its "not found" text is the error message that the failure tests expect to see again.
        server_ = std::make_unique<FakeServer>([this](const RecordedRequest& r) {
            std::lock_guard lock(mutex_);
            auto it = routes_.find(r.target);
            if (it != routes_.end()) return it->second;
            return Reply{.status = 404,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = R"({"message":"not found"})"};
        });
        gitea::Options options;
        options.baseUrl = server_->Url();
        options.userAgent = "vesk";
        gitea_ = std::make_unique<gitea::Client>(options, http_, "1.21.0");
    }

    // Starts again with empty caches.
    void forget() {
        // The repository resolver goes first because it holds a reference to the DNS resolver that
        // the next line replaces. Routes, TXT records and seen_ are left as they are.
        repos_.reset();
        dns_.emplace(dnsBackend_, 1 << 20);
        repos_.emplace(*dns_, 1 << 20);
    }

    // `requested` is the name in the URL and `spelled` the name in the returned record; giving two
    // different ones shows which of them the resolver goes on with.
    void repository(const std::string& requested, const std::string& spelled) {
        std::lock_guard lock(mutex_);
        routes_["/api/v1/repos/alpha/" + requested] =
            Reply{.status = 200,
                  .headers = {{"Content-Type", "application/json"}},
                  .body = R"({"id":1,"name":")" + spelled + R"(","private":false})"};
    }
    // `repo` has to be the name as the record spells it, since the resolver asks for the file
    // under that name. After repository("site", "Site") the file belongs under "Site"; under
    // "site" it would not be found.
    void cnameFile(const std::string& repo, const std::string& content) {
        std::lock_guard lock(mutex_);
        routes_["/api/v1/repos/alpha/" + repo + "/raw/CNAME?ref=pages"] =
            Reply{.status = 200, .body = content};
    }

    // Clearing the log first makes logged() and linesAt() speak of the latest resolution alone.
    // The user is "alpha" throughout, matching the paths of the routes.
    Result<PageCacheEntry> resolve(std::string path, std::string cname = "",
                                   std::string host = kHost) {
        logs_.Clear();
        return RunAwaitable(repos_->RepoFromPath("alpha", host, cname, path, *gitea_));
    }

    // Returns the targets requested since the previous call and moves the mark forward, so each
    // request is reported once. Calling it and ignoring the result discards what came before.
    std::vector<std::string> newTargets() {
        auto all = server_->Requests();
        std::vector<std::string> targets;
        for (size_t i = seen_; i < all.size(); ++i) targets.push_back(all[i].target);
        seen_ = all.size();
        return targets;
    }

    bool logged(std::string_view level, std::string_view message) {
        return logs_.Logged(level, message);
    }
    size_t linesAt(std::string_view level) { return logs_.CountAt(level); }

    httpclient::Client http_;
    dns::testing::FakeBackend dnsBackend_;
    std::optional<dns::Resolver> dns_{std::in_place, dnsBackend_, 1 << 20};
    // Declared after dns_, so it is destroyed before the DNS resolver it refers to.
    std::optional<Resolver> repos_{std::in_place, *dns_, 1 << 20};
    std::unique_ptr<FakeServer> server_;
    std::unique_ptr<gitea::Client> gitea_;
    std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    log::testing::LogCapture logs_;
    size_t seen_ = 0;
};

TEST_F(RepoFromPathTest, FirstSegmentNamesTheRepository) {
    repository("blog", "Blog");  // Gitea's spelling is what counts
    auto first = resolve("blog/posts/index.html");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->Repository->name, "Blog");
    EXPECT_EQ(first->Path, "posts/index.html");
    EXPECT_THAT(newTargets(), ::testing::ElementsAre("/api/v1/repos/alpha/blog"));
    EXPECT_TRUE(logged("debug", "Trying repository blog"));
    EXPECT_TRUE(logged("debug", "Looking up repository alpha/blog"));

    // A hit: no request, nothing logged, the very same record.
    auto second = resolve("blog/posts/index.html");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Repository.get(), first->Repository.get());
    EXPECT_EQ(second->Path, "posts/index.html");
    EXPECT_TRUE(newTargets().empty());
    // The cache is asked before the first log call, so a hit leaves no debug line, while each
    // repository lookup writes one.
    EXPECT_EQ(linesAt("debug"), 0u);

    // Another path, or another spelling of the host, is another entry.
    ASSERT_TRUE(resolve("blog/other.html"));
    EXPECT_EQ(newTargets().size(), 1u);
    // The key is built from the host as given, without folding case, so this spelling misses the
    // entry stored for "alpha.pages.example" and costs one more lookup.
    ASSERT_TRUE(resolve("blog/posts/index.html", "", "Alpha.pages.example"));
    EXPECT_EQ(newTargets().size(), 1u);

    // The slash is the last character, so the first segment is "blog" and the path inside is empty
    // rather than the request falling back to the domain's repository.
    auto bare = resolve("blog/");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->Path, "");
}

// No TXT record is set, so the fallback is the repository named after the host. "missing/a/b.html"
// first tries "missing" and then the host's name, while "index.html" has no slash and skips the
// first step. The cases need no reset between them because each path has a key of its own.
TEST_F(RepoFromPathTest, FallsBackToTheDomainNamedRepository) {
    repository(kHost, kHost);
    struct Case {
        const char* name;
        const char* path;
        std::vector<std::string> targets;
    } cases[] = {
        {"root", "", {"/api/v1/repos/alpha/alpha.pages.example"}},
        {"one segment is no repository", "index.html", {"/api/v1/repos/alpha/alpha.pages.example"}},
        {"unknown first segment",
         "missing/a/b.html",
         {"/api/v1/repos/alpha/missing", "/api/v1/repos/alpha/alpha.pages.example"}},
        {"empty first segment fails without a request",
         "/x.html",
         {"/api/v1/repos/alpha/alpha.pages.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = resolve(c.path);
        ASSERT_TRUE(resolved) << resolved.error().message;
        EXPECT_EQ(resolved->Repository->name, kHost);
        EXPECT_EQ(resolved->Path, c.path);  // the whole path
        EXPECT_EQ(newTargets(), c.targets);
        EXPECT_TRUE(logged("debug", std::string("Trying repository alpha/") + kHost));
        // Stored under the key of the whole path.
        ASSERT_TRUE(resolve(c.path));
        EXPECT_TRUE(newTargets().empty());
    }
}

TEST_F(RepoFromPathTest, FailureOfTheLastTryIsReturnedAndNotCached) {
    auto failed = resolve("missing/x.html");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "not found");
    // One request for "missing" and one for the repository named after the host; both get a 404,
    // and the second error is the one returned.
    EXPECT_EQ(newTargets().size(), 2u);
    EXPECT_EQ(linesAt("error"), 0u);  // Gitea's errors are the caller's to log

    // Nothing was remembered: once the repository exists, it is found.
    repository(kHost, kHost);
    auto later = resolve("missing/x.html");
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(later->Path, "missing/x.html");
}

TEST_F(RepoFromPathTest, AliasNeedsAMatchingCnameFile) {
    repository(kHost, kHost);
    struct Case {
        const char* name;
        const char* content;
        bool accepted;
    } cases[] = {
        {"exact", "alpha.pages.example", true},
        {"line feeds around", "\nalpha.pages.example\n\n", true},
        {"carriage return", "alpha.pages.example\r\n", false},
        {"leading blank", " alpha.pages.example", false},
        {"letter case", "Alpha.pages.example", false},
        {"another host", "beta.pages.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one key, so without this the entry stored by an accepted case would
        // answer the later ones and their CNAME files would never be read.
        forget();
        cnameFile(kHost, c.content);
        auto resolved = resolve("index.html", kHost);
        ASSERT_EQ(resolved.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(resolved.error().message, "CNAME mismatch");
            // A mismatch is returned without an error line; only a CNAME file that can't be
            // fetched is logged at that level.
            EXPECT_EQ(linesAt("error"), 0u);
        }
        EXPECT_THAT(newTargets(),
                    ::testing::ElementsAre("/api/v1/repos/alpha/alpha.pages.example",
                                           "/api/v1/repos/alpha/alpha.pages.example/raw/"
                                           "CNAME?ref=pages"));
    }
}

// The repository "blog" exists, but its CNAME file gets a 404, which counts as a failed first try.
// The domain's repository then serves the request with the whole path, "blog" included, and its
// own CNAME file passes the check.
TEST_F(RepoFromPathTest, FirstSegmentOfAnAliasWithoutCnameFileFallsBack) {
    repository("blog", "Blog");
    repository(kHost, kHost);
    cnameFile(kHost, std::string(kHost) + "\n");
    auto resolved = resolve("blog/index.html", kHost);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->Repository->name, kHost);
    EXPECT_EQ(resolved->Path, "blog/index.html");
    // The CNAME file is read from the repository as Gitea spells it.
    EXPECT_THAT(newTargets(), ::testing::ElementsAre("/api/v1/repos/alpha/blog",
                                                     "/api/v1/repos/alpha/Blog/raw/CNAME?ref=pages",
                                                     "/api/v1/repos/alpha/alpha.pages.example",
                                                     "/api/v1/repos/alpha/alpha.pages.example/raw/"
                                                     "CNAME?ref=pages"));
    EXPECT_TRUE(logged("error", "Could not verify CNAME of alpha/Blog: not found\n"));

    // A verified alias is cached like any resolution.
    ASSERT_TRUE(resolve("blog/index.html", kHost));
    EXPECT_TRUE(newTargets().empty());
}

// The path has no slash, so no first segment is tried and the TXT record decides at once. For an
// alias the record is looked up under the canonical name and not under the host of the request.
TEST_F(RepoFromPathTest, TxtRecordOfTheSiteOrItsAliasNamesTheRepository) {
    struct Case {
        const char* name;
        const char* host;
        const char* cname;
        const char* txtOwner;  // whose "_vesk-pages." record is asked
    } cases[] = {
        {"site of the pages domain", kHost, "", kHost},
        {"alias: the canonical name's record", "www.custom.example", kHost, kHost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        dnsBackend_.Texts(std::string("_vesk-pages.") + c.txtOwner + ".", {"repo=site"});
        repository("site", "Site");
        cnameFile("Site", kHost);
        newTargets();
        auto resolved = resolve("index.html", c.cname, c.host);
        ASSERT_TRUE(resolved) << resolved.error().message;
        EXPECT_EQ(resolved->Repository->name, "Site");
        EXPECT_EQ(resolved->Path, "index.html");
        // Only the first target is compared, because the alias case goes on to read the CNAME file
        // and the other case does not.
        EXPECT_EQ(newTargets().front(), "/api/v1/repos/alpha/site");
        EXPECT_TRUE(logged("info", std::string("TXT lookup for ") + c.txtOwner +
                                       " resulted in choosing repository site"));
    }
}

// With an empty cname the check is skipped altogether. If it did run, the missing file would fail
// the first try and more targets would show up here.
TEST_F(RepoFromPathTest, SiteOfThePagesDomainReadsNoCnameFile) {
    repository("blog", "blog");
    ASSERT_TRUE(resolve("blog/a.html"));
    EXPECT_THAT(newTargets(), ::testing::ElementsAre("/api/v1/repos/alpha/blog"));
}

// What a handshake for an alias asks: would a request without a path be served? The sources
// that need no path only, the CNAME file checked as for a request, and nothing cached.
TEST_F(RepoFromPathTest, AliasServedChecksTheRepositoryARequestWithoutPathWouldUse) {
    struct Case {
        const char* name;
        const char* txtRepo;       // named by the TXT record; null: none
        const char* repo;          // exists with this name; null: none
        const char* cnameContent;  // its CNAME file; null: none
        bool served;
        // The exact requests in order. A case that stops at a missing repository lists no CNAME
        // file.
        std::vector<std::string> targets;
    };
    const std::string byHost = std::string("/api/v1/repos/alpha/") + kHost;
    const std::vector<Case> cases = {
        {"named after the host, matching file",
         nullptr,
         kHost,
         "alpha.pages.example\n",
         true,
         {byHost, byHost + "/raw/CNAME?ref=pages"}},
        {"named after the host, other name in the file",
         nullptr,
         kHost,
         "beta.pages.example",
         false,
         {byHost, byHost + "/raw/CNAME?ref=pages"}},
        {"named after the host, no file",
         nullptr,
         kHost,
         nullptr,
         false,
         {byHost, byHost + "/raw/CNAME?ref=pages"}},
        {"no repository", nullptr, nullptr, nullptr, false, {byHost}},
        {"named by the TXT record",
         "site",
         "site",
         "alpha.pages.example",
         true,
         {"/api/v1/repos/alpha/site", "/api/v1/repos/alpha/site/raw/CNAME?ref=pages"}},
        // The host-named repository is not tried when the TXT record names another one.
        {"TXT record names a missing repository",
         "gone",
         nullptr,
         nullptr,
         false,
         {"/api/v1/repos/alpha/gone"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        {
            // forget() empties the caches but not the routes, and a repository left from an
            // earlier case would be found in the one that expects none.
            std::lock_guard lock(mutex_);
            routes_.clear();
        }
        // Set in every case, with an empty list where the case has no record, so that the lookup
        // falls through to the host's name.
        dnsBackend_.Texts(std::string("_vesk-pages.") + kHost + ".",
                          c.txtRepo ? std::vector<std::string>{std::string("repo=") + c.txtRepo}
                                    : std::vector<std::string>{});
        // Null marks something that doesn't exist, so its route is left out and the server answers
        // 404.
        if (c.repo) repository(c.repo, c.repo);
        if (c.repo && c.cnameContent) cnameFile(c.repo, c.cnameContent);
        newTargets();
        auto served = RunAwaitable(repos_->AliasServed("alpha", kHost, *gitea_));
        EXPECT_EQ(served.has_value(), c.served);
        EXPECT_EQ(newTargets(), c.targets);
        // A later request still resolves afresh: the check left nothing in the cache.
        if (c.served) {
            // An empty path leads to the same choice of repository as the check. Had the check
            // stored its result, this would be a hit and the list of new targets would be empty.
            // Unserved cases are skipped because the resolution itself would fail.
            ASSERT_TRUE(resolve("", kHost));
            EXPECT_FALSE(newTargets().empty());
        }
    }
}

}  // namespace
}  // namespace vesk::repo
