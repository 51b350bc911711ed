/*
 * Checks the routing of the handler, first its two text helpers through tables, then whole
 * requests run in process. The fixture wires a real HTTP client, Gitea client, resolvers and page
 * store to a fake Gitea server and a scripted DNS backend, so a request takes the same path as in
 * the server. Each case sends one request through handle() and then looks at three things: the
 * response, the log lines of that request, and the targets the fake server recorded. The recorded
 * targets show which user and repository a host was mapped to, or that Gitea was not asked.
 */
#include "cmd/vesk/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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
#include "internal/pages/pages.hpp"
#include "internal/repo/repo.hpp"

// Replies are written with designated initializers that name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vesk {
namespace {

using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;

// With no dot, find gives npos and substr keeps the whole text, so "localhost" names itself. A
// leading dot is found at 0, which leaves an empty user.
TEST(HandlerRules, UserNameIsTheTextBeforeTheFirstDot) {
    struct Case {
        const char* domain;
        const char* user;
    } cases[] = {
        {"alpha.pages.example", "alpha"},
        {"a.b.pages.example", "a"},
        {"pages.example", "pages"},
        {"otherpages.example", "otherpages"},
        {"localhost", "localhost"},
        {".pages.example", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        EXPECT_EQ(userNameOfDomain(c.domain), c.user);
    }
}

// Only the first slash goes: "//x" becomes "/x", and the trailing slash of "x/" stays.
TEST(HandlerRules, OneLeadingSlashIsRemoved) {
    struct Case {
        const char* path;
        const char* handedOn;
    } cases[] = {
        {"/", ""}, {"/blog/index.html", "blog/index.html"}, {"//x", "/x"}, {"", ""}, {"x/", "x/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(withoutLeadingSlash(c.path), c.handedOn);
    }
}

// The whole handler in process, against a fake Gitea and a DNS of scripted answers: no TXT
// records, and canonical names only for the aliases a test adds.
class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::SetLevel(log::Level::Debug);
        // The suffix tests answer for whatever owner is asked, so a test can tell from the
        // recorded targets which user was derived. The raw targets end in "?ref=pages" and so
        // never match the first test.
        server_ = std::make_unique<FakeServer>([](const RecordedRequest& r) {
            if (r.target.ends_with("/blog")) {
                return Reply{.status = 200,
                             .headers = {{"Content-Type", "application/json"}},
                             .body = R"({"name":"blog"})"};
            }
            if (r.target.ends_with("/blog/raw/index.html?ref=pages")) {
                return Reply{.status = 200, .body = "<p>blog</p>"};
            }
            if (r.target == "/api/v1/repos/alpha/blog/raw/CNAME?ref=pages") {
                return Reply{.status = 200, .body = "alpha.pages.example\n"};
            }
            // The message matters: the test of an unresolvable repository expects it in the
            // handler's error line.
            return Reply{.status = 404,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = R"({"message":"The target couldn't be found."})"};
        });
        gitea::Options options;
        options.baseUrl = server_->Url();
        giteaClient_ = std::make_shared<const gitea::Client>(options, http_, "1.21.0");
        handler_ = makeHandler("pages.example");
    }

    // A handler with empty caches.
    net::Handler makeHandler(std::string pagesDomain) {
        // Emplacing destroys the previous pages and resolver, which an earlier handler still
        // refers to. Replace handler_ with the result and don't run the old one again.
        pages_.emplace(http_, limits::Defaults(1ull << 30),
                       std::make_shared<body::FileAllowance>(16));
        repos_.emplace(dns_, 1 << 20);
        return Handler(std::move(pagesDomain), server_->Url(),
                       {giteaClient_, dns_, *repos_, *pages_});
    }

    // Clears the log first, so logged() sees the lines of this request only. The path also serves
    // as the target.
    net::Response handle(std::string host, std::string path, std::string method = "GET") {
        logs_.Clear();
        net::Request request{.method = method, .host = host, .path = path, .target = path};
        net::Response response;
        response.SetHeader("server", "other");  // replaced, whatever its spelling
        // The coroutine refers to the local request and response, so it has to finish before this
        // function returns.
        EXPECT_NO_THROW(net::testing::RunAwaitable(handler_(request, response)));
        return response;
    }

    bool logged(std::string_view level, std::string_view message) {
        return logs_.Logged(level, message);
    }

    // Counts the header in either case of its first letter. If "Server" were added beside the
    // preset "server" instead of replacing it, the count would be 2.
    static void expectServer(const net::Response& response) {
        size_t servers = 0;
        for (const auto& [name, value] : response.headers) {
            if (name.size() == 6 && (name[0] == 'S' || name[0] == 's')) {
                ++servers;
                EXPECT_EQ(value, "vesk");
            }
        }
        EXPECT_EQ(servers, 1u);
    }

    // The order matters, as members are destroyed in reverse: dns_ is built on dnsBackend_, and
    // handler_ goes before the resolvers and pages it refers to.
    httpclient::Client http_;
    dns::testing::FakeBackend dnsBackend_;
    dns::Resolver dns_{dnsBackend_, 1 << 20};
    std::optional<repo::Resolver> repos_;
    std::optional<pages::Pages> pages_;
    std::unique_ptr<FakeServer> server_;
    std::shared_ptr<const gitea::Client> giteaClient_;
    net::Handler handler_;
    log::testing::LogCapture logs_;
};

TEST_F(HandlerTest, HostOfThePagesDomainIsServed) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        // Fresh caches for each method, so a page kept from the GET round can't answer the POST
        // one.
        handler_ = makeHandler("pages.example");
        net::Response response = handle("alpha.pages.example", "/blog/index.html", method);
        EXPECT_EQ(response.status, 200u);
        ASSERT_TRUE(response.body);
        EXPECT_EQ(*response.body, "<p>blog</p>");
        expectServer(response);
        EXPECT_TRUE(logged("debug", "Domain can be directly handled"));
    }
}

// "alpha-pages.example" ends with "pages.example" although no dot precedes it; the user is then
// "alpha-pages".
TEST_F(HandlerTest, SuffixTestKnowsNoLabelBoundary) {
    net::Response response = handle("alpha-pages.example", "/blog/index.html");
    EXPECT_EQ(response.status, 200u);
    auto requests = server_->Requests();
    // Stops the test here, since back() of an empty vector is undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/api/v1/repos/alpha-pages/blog/raw/index.html?ref=pages");
}

TEST_F(HandlerTest, UnresolvableRepositoryIs404) {
    net::Response response = handle("alpha.pages.example", "/nothing/here.html");
    EXPECT_EQ(response.status, 404u);
    EXPECT_TRUE(!response.body || response.body->empty());
    expectServer(response);
    // The last try (the repository named after the host) fails with Gitea's message.
    EXPECT_TRUE(logged("error", "Failed to get repo: The target couldn't be found."));
}

// Each host misses the byte-wise suffix, by a port, a capital letter or another domain, and no
// alias is scripted, so the CNAME lookup fails and the answer is 400.
TEST_F(HandlerTest, HostsOutsideThePagesDomainWhoseLookupFails) {
    struct Case {
        const char* name;
        const char* host;
    } cases[] = {
        {"port", "alpha.pages.example:8888"},
        {"empty host", ""},
        {"suffix with a port", "pages.example:80"},
        {"letter case", "alpha.Pages.example"},
        {"a name without records", "www.custom.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::Response response = handle(c.host, "/");
        EXPECT_EQ(response.status, 400u);
        EXPECT_TRUE(!response.body || response.body->empty());
        expectServer(response);
        EXPECT_TRUE(
            logged("warning", std::string("CNAME request failed, we don't handle ") + c.host));
    }
    // Covers all the cases above: a refused host costs no request to Gitea.
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(HandlerTest, AliasIsServedAsTheSiteItsCanonicalNameNames) {
    // Names are scripted with their final dot, but the handler sees the canonical name without it;
    // with the dot, it would not end with "pages.example".
    dnsBackend_.Alias("www.custom.example.", "alpha.pages.example.");
    net::Response response = handle("www.custom.example", "/blog/index.html");
    EXPECT_EQ(response.status, 200u);
    ASSERT_TRUE(response.body);
    EXPECT_EQ(*response.body, "<p>blog</p>");
    expectServer(response);
    EXPECT_TRUE(logged("debug", "Got CNAME alpha.pages.example"));
    EXPECT_TRUE(logged("debug",
                       "www.custom.example is alias of alpha.pages.example and can be handled "
                       "after a CNAME query"));
    // The alias had to be confirmed by the repository's CNAME file.
    auto requests = server_->Requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const RecordedRequest& r) {
        return r.target == "/api/v1/repos/alpha/blog/raw/CNAME?ref=pages";
    }));
}

// The lookup succeeds here, so the refusal is 404 with an error line, unlike the 400 of a failed
// lookup.
TEST_F(HandlerTest, AliasOfAHostOutsideThePagesDomainIs404) {
    dnsBackend_.Alias("www.custom.example.", "www.elsewhere.example.");
    net::Response response = handle("www.custom.example", "/blog/index.html");
    EXPECT_EQ(response.status, 404u);
    EXPECT_TRUE(!response.body || response.body->empty());
    expectServer(response);
    EXPECT_TRUE(logged("error", "Not handling www.custom.example"));
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(HandlerTest, EmptyPagesDomainTakesEveryHost) {
    handler_ = makeHandler("");
    // The port stays part of the host, yet the user is still "alpha", the text before the first
    // dot. No alias is scripted, so this host is served without a CNAME answer.
    net::Response response = handle("alpha.elsewhere:1234", "/blog/index.html");
    EXPECT_EQ(response.status, 200u);
    EXPECT_TRUE(logged("debug", "Domain can be directly handled"));
}

}  // namespace
}  // namespace vesk
