/*
 * Tests the Gitea client against a fake HTTP server inside the test process. A fixture holds one
 * canned answer for the version probe and one for all other requests; a test sets them, creates a
 * client, runs its coroutines to the end with RunAwaitable and compares the result, the error text
 * or the recorded request target. The answer must be set before the call that is to receive it,
 * and it stays in force until replaced. The probe decides once, at creation, how a client builds
 * raw-file URLs, so clients of different versions can share the server. The last test needs no
 * server and checks version parsing and ordering alone.
 */
#include "internal/gitea/gitea.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/httpclient/testing/fake_server.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/net/testing/run.hpp"

namespace vesk::gitea {
namespace {

using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;
using net::testing::RunAwaitable;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The reason phrase keeps Reply's default; a test that needs another one sets it on the returned
// value.
Reply jsonReply(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

// A Gitea stand-in: answers the version probe with `versionReply`, every other request with
// `reply`, and records what it receives.
class GiteaTest : public ::testing::Test {
protected:
    // The handler matches the end of the target, so a probe below a base path, such as
    // "/gitea/api/v1/version", still gets the version answer. The lock is held while the answer is
    // copied out, so that a setter cannot change it halfway.
    GiteaTest()
        : server_([this](const RecordedRequest& request) {
              std::lock_guard lock(mutex_);
              if (request.target.ends_with("/api/v1/version")) return versionReply_;
              return reply_;
          }) {}

    void SetVersionReply(Reply reply) {
        std::lock_guard lock(mutex_);
        versionReply_ = std::move(reply);
    }
    void SetReply(Reply reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    // The version goes into the JSON text unescaped, so it must hold no quotes or backslashes.
    void SetVersion(const std::string& version) {
        SetVersionReply(jsonReply(200, "{\"version\":\"" + version + "\"}"));
    }

    // The token stays empty, which is why the tests expect no Authorization header, and the
    // time-out stays at the default of ten seconds.
    Options OptionsFor(std::string baseUrl) {
        Options options;
        options.baseUrl = std::move(baseUrl);
        return options;
    }

    Result<std::shared_ptr<const Client>> Create(std::string baseUrl) {
        return RunAwaitable(Client::Create(OptionsFor(std::move(baseUrl)), http_));
    }
    // Leaves the fixture's version answer changed for later probes. A function that returns a
    // value cannot use ASSERT, so a failure is recorded with EXPECT and gives a null pointer;
    // callers must check it before use.
    std::shared_ptr<const Client> MustCreate(const std::string& version) {
        SetVersion(version);
        auto client = Create(server_.Url());
        EXPECT_TRUE(client.has_value()) << client.error().message;
        return client.value_or(nullptr);
    }

    // Members are built in this order and destroyed in reverse. The server's handler reads the
    // mutex and both replies, so they are declared before server_: they exist before it can be
    // called and are still there while it shuts down.
    std::mutex mutex_;
    Reply versionReply_ = jsonReply(200, "{\"version\":\"1.20.0\"}");
    Reply reply_ = jsonReply(200, "{\"name\":\"site\"}");
    httpclient::Client http_;
    FakeServer server_;
};

// Runs the same names through both raw-file forms, because the ref is encoded differently in each:
// as one query value from 1.14.0 on, as part of the path before.
TEST_F(GiteaTest, RequestUrlsEncodeEachSegment) {
    struct Case {
        std::string name;
        std::string owner, repo, ref, path;
        std::string wantRepo;     // path of GetRepo's request
        std::string wantNewFile;  // GetFile on 1.14.0 and later
        std::string wantOldFile;  // GetFile before 1.14.0
    };
    // The odd ref shows the difference: as a query value "feature/x y+z&w=1" becomes
    // "feature%2Fx%20y%2Bz%26w%3D1", while in the path only the blank is encoded and the slash
    // still separates segments. A percent sign in a name is plain text, so "%41.txt" is sent as
    // "%2541.txt" and cannot come out as "A.txt". Non-ASCII names are encoded byte by byte. A
    // slash inside an owner or repository name becomes "%2F", as those are single segments.
    const std::vector<Case> cases = {
        {"plain", "alice", "site", "pages", "index.html", "/api/v1/repos/alice/site",
         "/api/v1/repos/alice/site/raw/index.html?ref=pages",
         "/api/v1/repos/alice/site/raw/pages/index.html"},
        {"blanks", "a b", "my site", "pages", "dir name/file name.html",
         "/api/v1/repos/a%20b/my%20site",
         "/api/v1/repos/a%20b/my%20site/raw/dir%20name/file%20name.html?ref=pages",
         "/api/v1/repos/a%20b/my%20site/raw/pages/dir%20name/file%20name.html"},
        {"query and fragment marks", "q?", "h#", "pages", "what?/x#y.html",
         "/api/v1/repos/q%3F/h%23", "/api/v1/repos/q%3F/h%23/raw/what%3F/x%23y.html?ref=pages",
         "/api/v1/repos/q%3F/h%23/raw/pages/what%3F/x%23y.html"},
        {"percent", "100%", "50%off", "pages", "%41.txt", "/api/v1/repos/100%25/50%25off",
         "/api/v1/repos/100%25/50%25off/raw/%2541.txt?ref=pages",
         "/api/v1/repos/100%25/50%25off/raw/pages/%2541.txt"},
        {"unicode", "j\xC3\xB6rg", "caf\xC3\xA9", "pages", "\xC3\xBC/\xE2\x82\xAC.html",
         "/api/v1/repos/j%C3%B6rg/caf%C3%A9",
         "/api/v1/repos/j%C3%B6rg/caf%C3%A9/raw/%C3%BC/%E2%82%AC.html?ref=pages",
         "/api/v1/repos/j%C3%B6rg/caf%C3%A9/raw/pages/%C3%BC/%E2%82%AC.html"},
        {"dot segments", "..", ".", "pages", "../a/./b", "/api/v1/repos/%2E%2E/%2E",
         "/api/v1/repos/%2E%2E/%2E/raw/%2E%2E/a/%2E/b?ref=pages",
         "/api/v1/repos/%2E%2E/%2E/raw/pages/%2E%2E/a/%2E/b"},
        {"slash inside a name", "a/b", "c/d", "pages", "x.html", "/api/v1/repos/a%2Fb/c%2Fd",
         "/api/v1/repos/a%2Fb/c%2Fd/raw/x.html?ref=pages",
         "/api/v1/repos/a%2Fb/c%2Fd/raw/pages/x.html"},
        {"odd ref", "alice", "site", "feature/x y+z&w=1", "f", "/api/v1/repos/alice/site",
         "/api/v1/repos/alice/site/raw/f?ref=feature%2Fx%20y%2Bz%26w%3D1",
         "/api/v1/repos/alice/site/raw/feature/x%20y+z&w=1/f"},
    };
    auto newer = MustCreate("1.14.0");
    // Creating this client changes the probe's answer, but `newer` keeps the form it chose at its
    // own creation.
    auto older = MustCreate("1.13.9");
    ASSERT_TRUE(newer && older);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's default reply, an object with a name, satisfies GetRepo; GetFile takes the
        // same bytes as file content.
        ASSERT_TRUE(RunAwaitable(newer->GetRepo(c.owner, c.repo)).has_value());
        EXPECT_EQ(server_.Requests().back().target, c.wantRepo);
        ASSERT_TRUE(RunAwaitable(newer->GetFile(c.owner, c.repo, c.ref, c.path)).has_value());
        EXPECT_EQ(server_.Requests().back().target, c.wantNewFile);
        ASSERT_TRUE(RunAwaitable(older->GetFile(c.owner, c.repo, c.ref, c.path)).has_value());
        EXPECT_EQ(server_.Requests().back().target, c.wantOldFile);
    }
    // The recorded list also holds the two version probes, so they are held to the same method and
    // headers.
    for (const auto& r : server_.Requests()) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.Header("User-Agent"), "vesk");
        EXPECT_EQ(r.Header("Authorization"), std::nullopt);
        EXPECT_EQ(r.Header("Cookie"), std::nullopt);
    }
}

TEST_F(GiteaTest, BaseUrlLosesOneTrailingSlash) {
    struct Case {
        std::string suffix;
        std::string wantProbe;
    };
    // With "//" one slash is dropped and one stays, so the appended path gives "//api/v1/version".
    // The fake server still recognises the probe by its ending, and creation succeeds in all four
    // cases.
    for (const Case& c :
         {Case{"", "/api/v1/version"}, Case{"/", "/api/v1/version"},
          Case{"/gitea/", "/gitea/api/v1/version"}, Case{"//", "//api/v1/version"}}) {
        SCOPED_TRACE(c.suffix);
        auto client = Create(server_.Url() + c.suffix);
        ASSERT_TRUE(client.has_value()) << client.error().message;
        EXPECT_EQ(server_.Requests().back().target, c.wantProbe);
    }
}

TEST_F(GiteaTest, EmptyNamesFailWithoutARequest) {
    auto client = MustCreate("1.20.0");
    ASSERT_TRUE(client);
    // Counted after the probe, so that any further request can only come from the calls below.
    const size_t before = server_.Requests().size();
    struct Case {
        std::string owner, repo, want;
    };
    // The index in the text counts the names in path order: 0 is the owner, 1 the repository. With
    // both empty the first one is reported.
    for (const Case& c : {Case{"", "site", "path segment [0] is empty"},
                          Case{"alice", "", "path segment [1] is empty"},
                          Case{"", "", "path segment [0] is empty"}}) {
        SCOPED_TRACE(c.owner + "/" + c.repo);
        auto repo = RunAwaitable(client->GetRepo(c.owner, c.repo));
        ASSERT_FALSE(repo.has_value());
        EXPECT_EQ(repo.error().message, c.want);
        auto file = RunAwaitable(client->GetFile(c.owner, c.repo, "pages", "index.html"));
        ASSERT_FALSE(file.has_value());
        EXPECT_EQ(file.error().message, c.want);
    }
    // The names are checked before anything is sent; otherwise an empty one would produce a URL
    // with a missing segment.
    EXPECT_EQ(server_.Requests().size(), before);
}

TEST_F(GiteaTest, ErrorTexts) {
    struct Case {
        std::string name;
        Reply reply;
        std::string want;
    };
    // A status with a reason phrase of its own shows that the error text quotes what the server
    // sent, not a built-in table.
    Reply teapot = jsonReply(418, "{}");
    teapot.reason = "Short And Stout";
    Reply html;
    html.status = 500;
    html.body = "<html>oops</html>";
    Reply empty;
    empty.status = 502;
    // Three forms of text are expected. An object with a "message" gives that member, a number
    // being written out as text (42 gives "42"). An object without one, and a bare null, give
    // status, reason and body. An array, HTML or an empty body gives only "Unknown API Error" and
    // the status.
    const std::vector<Case> cases = {
        {"message member",
         jsonReply(404, R"({"message":"The target couldn't be found.","url":"x"})"),
         "The target couldn't be found."},
        {"message that is no text", jsonReply(404, R"({"message":42})"), "42"},
        {"JSON without message", jsonReply(403, R"({"errors":[]})"),
         R"(403 Forbidden: {"errors":[]})"},
        {"the server's own reason phrase", teapot, "418 Short And Stout: {}"},
        {"JSON null", jsonReply(404, "null"), "404 Not Found: null"},
        {"HTML", html, "Unknown API Error: 500"},
        {"empty body", empty, "Unknown API Error: 502"},
        {"JSON that is no object", jsonReply(404, "[1]"), "Unknown API Error: 404"},
    };
    auto client = MustCreate("1.20.0");
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetReply(c.reply);
        auto repo = RunAwaitable(client->GetRepo("alice", "site"));
        ASSERT_FALSE(repo.has_value());
        EXPECT_EQ(repo.error().message, c.want);
        // The file request must yield the same text as the repository lookup, although a
        // successful file body is not JSON.
        auto file = RunAwaitable(client->GetFile("alice", "site", "pages", "CNAME"));
        ASSERT_FALSE(file.has_value());
        EXPECT_EQ(file.error().message, c.want);
    }
}

// The name must come from the answer, not from the argument: "my-site" is asked for and "My-Site"
// comes back, while the request keeps the caller's spelling.
TEST_F(GiteaTest, RepositoryNameAsGiteaSpellsIt) {
    auto client = MustCreate("1.20.0");
    ASSERT_TRUE(client);
    SetReply(jsonReply(200, R"({"id":7,"name":"My-Site","full_name":"Alice/My-Site"})"));
    auto repo = RunAwaitable(client->GetRepo("ALICE", "my-site"));
    ASSERT_TRUE(repo.has_value()) << repo.error().message;
    EXPECT_EQ(repo->name, "My-Site");
    EXPECT_EQ(server_.Requests().back().target, "/api/v1/repos/ALICE/my-site");

    // A 200 is not enough for success: a missing name, a name that is a number, text that is no
    // JSON and an array must each end in an error rather than an empty name.
    for (std::string body : {"{\"id\":7}", "{\"name\":3}", "not json", "[]"}) {
        SCOPED_TRACE(body);
        SetReply(jsonReply(200, body));
        EXPECT_FALSE(RunAwaitable(client->GetRepo("alice", "site")).has_value());
    }
}

TEST_F(GiteaTest, FileBytesComeBackUnchanged) {
    auto client = MustCreate("1.20.0");
    ASSERT_TRUE(client);
    Reply file;
    // The length is given because the data holds zero bytes: 8 bytes of signature, 2 zeros and 6
    // letters make 16. Without it the string would end at the first zero, and the test would not
    // notice a body cut there.
    file.body = std::string("\x89PNG\r\n\x1a\n\0\0binary", 16);
    file.headers = {{"Content-Type", "application/octet-stream"}};
    SetReply(file);
    auto bytes = RunAwaitable(client->GetFile("alice", "site", "pages", "logo.png"));
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_EQ(*bytes, file.body);
}

TEST_F(GiteaTest, OwnerExistsForUsersAndOrganisationsOnly) {
    struct Case {
        std::string name;
        std::string owner;
        Reply reply;
        std::optional<bool> want;  // nullopt: an error with `error`
        std::string error;
        std::string target;
    };
    // Only 404 means "does not exist", even when its body carries a message. A 500 or 403 must
    // stay an error, or a passing server fault would look like a missing owner.
    const std::vector<Case> cases = {
        {"user", "alice", jsonReply(200, R"({"id":1,"login":"alice"})"), true, "",
         "/api/v1/users/alice"},
        // Gitea answers an organisation's name on the same endpoint, also with 200.
        {"organisation", "Team", jsonReply(200, R"({"id":2,"login":"team","visibility":"public"})"),
         true, "", "/api/v1/users/Team"},
        {"neither", "nobody", jsonReply(404, R"({"message":"user redirect does not exist"})"),
         false, "", "/api/v1/users/nobody"},
        {"a name that needs encoding", "a b", jsonReply(404, "{}"), false, "",
         "/api/v1/users/a%20b"},
        {"server error", "alice", jsonReply(500, R"({"message":"database is locked"})"),
         std::nullopt, "database is locked", "/api/v1/users/alice"},
        {"forbidden", "alice", jsonReply(403, "{}"), std::nullopt, "403 Forbidden: {}",
         "/api/v1/users/alice"},
    };
    auto client = MustCreate("1.20.0");
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetReply(c.reply);
        auto exists = RunAwaitable(client->OwnerExists(c.owner));
        EXPECT_EQ(server_.Requests().back().target, c.target);
        EXPECT_FALSE(server_.Requests().back().Header("Authorization").has_value());
        // Tests whether an answer is expected at all, not whether it is true: an expected false
        // also takes this branch.
        if (c.want) {
            ASSERT_TRUE(exists.has_value()) << exists.error().message;
            EXPECT_EQ(*exists, *c.want);
        } else {
            ASSERT_FALSE(exists.has_value());
            EXPECT_EQ(exists.error().message, c.error);
        }
    }
    // An empty name must fail before a request is made, as with the repository calls.
    const size_t before = server_.Requests().size();
    auto empty = RunAwaitable(client->OwnerExists(""));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message, "path segment [0] is empty");
    EXPECT_EQ(server_.Requests().size(), before);
}

TEST_F(GiteaTest, VersionProbe) {
    struct Case {
        std::string name;
        std::optional<std::string> version;  // nullopt: `probeReply` answers
        Reply probeReply;
        bool ok;
        std::string wantError;  // the start of the error text
        // Read only when creation succeeds; failing cases leave it false without meaning.
        bool refAsQuery;        // the raw-file form afterwards
    };
    Reply html;
    html.status = 500;
    html.body = "<h1>down</h1>";
    Reply garbage;
    garbage.body = "this is not json";
    // The limits are 1.11.0 for support and 1.14.0 for the query form. A pre-release sorts before
    // its release, so 1.14.0-rc1 still uses the path form and 1.11.0-rc2 is refused, while build
    // metadata does not count. Text that cannot be parsed but is not blank is accepted and gets
    // the path form; a blank, empty or missing version is refused.
    const std::vector<Case> cases = {
        {"current", "1.20.1", {}, true, "", true},
        {"switch version", "1.14.0", {}, true, "", true},
        {"development build of the switch version", "1.14.0+dev-123-gabc", {}, true, "", true},
        {"release candidate before the switch", "1.14.0-rc1", {}, true, "", false},
        {"just before the switch", "1.13.9", {}, true, "", false},
        {"oldest supported", "1.11.0", {}, true, "", false},
        {"with v prefix", "v1.12.0", {}, true, "", false},
        {"two segments", "1.14", {}, true, "", true},
        {"too old", "1.10.3", {}, false, "gitea server at BASE is older than 1.11.0", false},
        {"release candidate of the oldest",
         "1.11.0-rc2",
         {},
         false,
         "gitea server at BASE is older than 1.11.0",
         false},
        {"no version but a text", "development build", {}, true, "", false},
        {"blank", "   ", {}, false, "Malformed version: ", false},
        {"empty", "", {}, false, "Malformed version: ", false},
        {"member missing", std::nullopt, jsonReply(200, R"({"other":"1.20.0"})"), false,
         "Malformed version: ", false},
        {"error status", std::nullopt, html, false, "Unknown API Error: 500", false},
        {"message from the server", std::nullopt, jsonReply(403, R"({"message":"forbidden"})"),
         false, "forbidden", false},
        {"answer is no JSON", std::nullopt, garbage, false, "cannot read the server version",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.version) {
            SetVersion(*c.version);
        } else {
            SetVersionReply(c.probeReply);
        }
        auto client = Create(server_.Url() + "/");
        // The error may be read only when there is no client, hence the choice in the message.
        ASSERT_EQ(client.has_value(), c.ok) << (client ? "" : client.error().message);
        if (!c.ok) {
            std::string want = c.wantError;
            // The server's address is known only at run time, so BASE is replaced here and the
            // whole text compared. It carries no trailing slash although the client was given one.
            // Other texts are compared by their start, as their endings vary.
            if (auto at = want.find("BASE"); at != std::string::npos) {
                want.replace(at, 4, server_.Url());
                EXPECT_EQ(client.error().message, want);
            } else {
                EXPECT_THAT(client.error().message, StartsWith(want));
            }
            continue;
        }
        if (c.version) {
            // The version is kept as reported: "v1.12.0" keeps its "v" and "1.14" gains no third
            // segment.
            EXPECT_EQ((*client)->Version(), *c.version);
        }
        ASSERT_TRUE(RunAwaitable((*client)->GetFile("o", "r", "pages", "a.txt")).has_value());
        EXPECT_EQ(server_.Requests().back().target, c.refAsQuery
                                                        ? "/api/v1/repos/o/r/raw/a.txt?ref=pages"
                                                        : "/api/v1/repos/o/r/raw/pages/a.txt");
    }
}

TEST_F(GiteaTest, UnreachableOrSlowServerFails) {
    std::string deadUrl;
    {
        // The temporary server is gone at the end of this statement, so the copied address is one
        // where nothing listens any more.
        deadUrl = FakeServer([](const RecordedRequest&) { return Reply{}; }).Url();
    }
    auto client = Create(deadUrl);
    ASSERT_FALSE(client.has_value());
    EXPECT_THAT(client.error().message, StartsWith("Get \"" + deadUrl + "/api/v1/version\": "));

    // The time-out of the options bounds every request.
    auto good = MustCreate("1.20.0");
    ASSERT_TRUE(good);
    Options options = OptionsFor(server_.Url());
    options.timeout = std::chrono::milliseconds(200);
    // The public constructor takes a known version and sends no probe, so the short time-out
    // applies to the tested request alone.
    Client quick(options, http_, "1.20.0");
    Reply hang;
    hang.hang = true;
    SetReply(hang);
    auto repo = RunAwaitable(quick.GetRepo("alice", "site"));
    ASSERT_FALSE(repo.has_value());
    // The first letter is left out so that both "timed out" and "Timed out" match.
    EXPECT_THAT(repo.error().message, HasSubstr("imed out"));
}

// A body that stops coming, cut or stalled past the time-out, is the answer's error when its
// status is one; before the head, or on a success, the request's own failure text stands.
TEST_F(GiteaTest, AnswerThatStopsMidBody) {
    struct Case {
        std::string name;
        Reply reply;
        std::string wantPrefix;  // after "Get \"<url>\": "
        std::string wantPart;
    };
    // The head promises 50 bytes and only one follows. If the server then closes, the body is cut
    // short; if it keeps the connection open, the body stalls until the 300 ms time-out.
    const std::string head500 = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 50\r\n\r\n{";
    const std::vector<Case> cases = {
        {"error body cut short", Reply{.raw = head500, .close = true},
         "body read on HTTP error 500: ", ""},
        {"error body stalled", Reply{.raw = head500}, "body read on HTTP error 500: ", "imed out"},
        {"success body cut short",
         Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{", .close = true}, "", ""},
        {"no head in time", Reply{.hang = true}, "", "imed out"},
    };
    auto good = MustCreate("1.20.0");
    ASSERT_TRUE(good);
    Options options = OptionsFor(server_.Url());
    options.timeout = std::chrono::milliseconds(300);
    Client quick(options, http_, "1.20.0");
    const std::string request = "Get \"" + server_.Url() + "/api/v1/repos/alice/site\": ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetReply(c.reply);
        auto repo = RunAwaitable(quick.GetRepo("alice", "site"));
        ASSERT_FALSE(repo.has_value());
        // For an error status the text about the body comes first and the request's own text
        // follows it: "body read on HTTP error 500: Get ...". In the other cases the prefix is
        // empty, so the message must begin with "Get".
        EXPECT_THAT(repo.error().message, StartsWith(c.wantPrefix + request));
        // An empty part matches any text, so the cases with a cut connection leave the wording of
        // the cause open.
        EXPECT_THAT(repo.error().message, HasSubstr(c.wantPart));
    }
}

// Each request to the API counts once, under its kind and the outcome its answer had.
TEST_F(GiteaTest, RequestsAreCountedByKindAndOutcome) {
    using metrics::GiteaKind;
    using metrics::GiteaOutcome;
    struct Case {
        std::string name;
        Reply reply;
        GiteaKind kind;
        GiteaOutcome want;
    };
    // The status decides the outcome as soon as the head has arrived: the 502 whose body breaks
    // off counts as OtherStatus, not as a connection failure. TimedOut applies when no head came
    // at all.
    const std::vector<Case> cases = {
        {"repository found", jsonReply(200, R"({"name":"site"})"), GiteaKind::Repository,
         GiteaOutcome::Ok},
        {"repository missing", jsonReply(404, "{}"), GiteaKind::Repository, GiteaOutcome::NotFound},
        {"file refused", jsonReply(403, "{}"), GiteaKind::Raw, GiteaOutcome::OtherStatus},
        {"owner exists", jsonReply(200, "{}"), GiteaKind::Owner, GiteaOutcome::Ok},
        {"error body cut short",
         Reply{.raw = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 50\r\n\r\n{", .close = true},
         GiteaKind::Owner, GiteaOutcome::OtherStatus},
        {"no head in time", Reply{.hang = true}, GiteaKind::Repository, GiteaOutcome::TimedOut},
    };
    auto good = MustCreate("1.20.0");
    ASSERT_TRUE(good);
    Options options = OptionsFor(server_.Url());
    options.timeout = std::chrono::milliseconds(300);
    Client quick(options, http_, "1.20.0");
    // Results are dropped, as several cases are meant to fail and only the counters matter here.
    // The default branch serves the Owner kind.
    auto ask = [&](GiteaKind kind) {
        switch (kind) {
            case GiteaKind::Repository:
                (void)RunAwaitable(quick.GetRepo("alice", "site"));
                break;
            case GiteaKind::Raw:
                (void)RunAwaitable(quick.GetFile("alice", "site", "pages", "CNAME"));
                break;
            default:
                (void)RunAwaitable(quick.OwnerExists("alice"));
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetReply(c.reply);
        // The totals may already hold counts from earlier requests, so only the difference across
        // this one call is compared.
        const metrics::Totals before = metrics::Sum();
        ask(c.kind);
        const metrics::Totals after = metrics::Sum();
        const auto k = static_cast<std::size_t>(c.kind);
        // Every pair of kind and outcome is checked, not just the expected one. For "file refused"
        // the cell Raw/OtherStatus must rise by 1 and all others by 0, which catches a request
        // counted twice or under a wrong kind.
        for (std::size_t kind = 0; kind < metrics::kGiteaKinds; ++kind) {
            for (std::size_t o = 0; o < metrics::kGiteaOutcomes; ++o) {
                const bool counted = kind == k && o == static_cast<std::size_t>(c.want);
                EXPECT_EQ(after.gitea[kind][o] - before.gitea[kind][o], counted ? 1u : 0u)
                    << "kind " << kind << " outcome " << o;
            }
        }
        // The duration is recorded once for each request, also for one that timed out or broke
        // off.
        EXPECT_EQ(after.giteaDuration[k].count - before.giteaDuration[k].count, 1u);
    }

    // The version probe, answered and not.
    const metrics::Totals before = metrics::Sum();
    SetVersion("1.20.0");
    ASSERT_TRUE(Create(server_.Url()).has_value());
    std::string deadUrl = FakeServer([](const RecordedRequest&) { return Reply{}; }).Url();
    ASSERT_FALSE(Create(deadUrl).has_value());
    const metrics::Totals after = metrics::Sum();
    const auto version = static_cast<std::size_t>(GiteaKind::Version);
    const auto ok = static_cast<std::size_t>(GiteaOutcome::Ok);
    const auto refused = static_cast<std::size_t>(GiteaOutcome::ConnectFailed);
    EXPECT_EQ(after.gitea[version][ok] - before.gitea[version][ok], 1u);
    EXPECT_EQ(after.gitea[version][refused] - before.gitea[version][refused], 1u);
    // One answered and one refused probe make two durations: a failed connection is timed as well.
    EXPECT_EQ(after.giteaDuration[version].count - before.giteaDuration[version].count, 2u);
}

TEST(ServerVersion, ComparesLikeGoVersion) {
    struct Case {
        std::string a, b;
        int want;
    };
    // Segments compare as numbers, so 1.9.0 is older than 1.14.0. The dotted parts of a
    // pre-release do so too: "rc.2" comes before "rc.10". A numeric part sorts before a textual
    // one ("1" before "rc1"), and a longer pre-release follows its own prefix ("alpha" before
    // "alpha.1").
    const std::vector<Case> cases = {
        {"1.14.0", "1.14.0", 0},
        {"1.14", "1.14.0", 0},
        {"1.14.0.0", "1.14.0", 0},
        {"v1.14.0", "1.14.0", 0},
        {"1.14.0+dev-123-gabc", "1.14.0", 0},
        {"1.14.1", "1.14.0", 1},
        {"1.9.0", "1.14.0", -1},
        {"1.14.0.1", "1.14.0", 1},
        {"2.0.0", "1.99.99", 1},
        {"1.14.0-rc1", "1.14.0", -1},
        {"1.14.0-rc2", "1.14.0-rc1", 1},
        {"1.14.0-rc.2", "1.14.0-rc.10", -1},
        {"1.14.0-1", "1.14.0-rc1", -1},
        {"1.14.0-rc1", "1.13.9", 1},
        {"1.14.0-beta", "1.14.0-alpha", 1},
        {"1.14.0-alpha.1", "1.14.0-alpha", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        auto a = ServerVersion::Parse(c.a);
        auto b = ServerVersion::Parse(c.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->Compare(*b), c.want);
        // Swapping the sides must flip the sign, so each case also covers the opposite order.
        EXPECT_EQ(b->Compare(*a), -c.want);
    }
    // Parsing takes the text as it stands: a trailing blank, an empty segment, a letter in a
    // segment or a leading minus makes it no version. The last entry does not fit into an int64_t
    // and must be refused rather than wrap round.
    for (std::string bad :
         {"", " ", "1.14.0 ", "development", "1..2", "1.2.x", "-1.2", "99999999999999999999.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ServerVersion::Parse(bad).has_value());
    }
}

}  // namespace
}  // namespace vesk::gitea
