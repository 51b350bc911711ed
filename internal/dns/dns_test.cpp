/*
 * Checks the resolver's lookup rules and the caches in front of them without a network. The pure
 * helpers (name syntax, candidate names, error texts, repository text) run on tables of cases. The
 * coroutines run to completion through RunAwaitable against a FakeBackend, which is loaded with
 * answers first and then lists in `sent` the queries it was asked, so a test can check both the
 * result and what it cost. The cache tests put a Resolver over the same fake and move its clock by
 * hand, so expiry is tested without waiting.
 */
#include "internal/dns/dns.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/dns/resolver.hpp"
#include "internal/dns/testing/fake_backend.hpp"
#include "internal/net/testing/run.hpp"

namespace vesk::dns {
namespace {

using namespace std::chrono_literals;

using net::testing::RunAwaitable;
using testing::FakeBackend;

// The numbers are the DNS record types 1 (A), 28 (AAAA) and 5 (CNAME), which the resolver compares
// with the type of the query. Address records leave the target empty because the canonical name is
// read from their owner.
Record A(const std::string& owner) { return {owner, 1, ""}; }
Record AAAA(const std::string& owner) { return {owner, 28, ""}; }
Record CNAME(const std::string& owner, const std::string& target) { return {owner, 5, target}; }

TEST(IsDomainName, FollowsTheSyntaxRules) {
    struct Case {
        std::string name;
        bool valid;
    };
    // 63 characters is the longest label the DNS allows, so the two strings sit on either side of
    // that limit.
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // 253 characters: three labels of 63 and one of 61 with their dots.
    const std::string long253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // Many cases come in pairs that differ in one detail, to pin a rule from both sides. "1a.2"
    // passes because one letter anywhere is enough, while "123" has none and fails. Hyphens are
    // tried at both ends of the first and of the last label, since the end of the last label is
    // checked after the loop and not at a dot.
    const std::vector<Case> cases = {
        {".", true},
        {"", false},
        {"alpha.pages.example", true},
        {"alpha.pages.example.", true},
        {"Alpha.Pages.Example", true},
        {"_vesk-pages.custom.example", true},
        {"a-b.example", true},
        {"localhost", true},
        {"1.2.3.4", false},  // digits and dots only: an address
        {"1.2.3.4.", false},
        {"123", false},
        {"1a.2", true},
        {"host:8080", false},  // a port left on the host
        {"custom.example:443", false},
        {"-a.example", false},  // label begins with "-"
        {"a-.example", false},  // label ends with "-"
        {"a.-b", false},
        {"a.b-", false},
        {"a..b", false},
        {".a", false},
        {"a b.example", false},
        {"a\\.b", false},
        {"\xc3\xa9.example", false},  // not ASCII
        {"*.wild.example", false},
        {label63 + ".example", true},
        {label64 + ".example", false},
        {long253, true},
        {long253 + ".", true},   // 254 with the final dot
        {long253 + "b", false},  // 254 without it
        {long253 + "..", false},
    };
    for (const Case& c : cases) {
        // The cases share one EXPECT line, so the trace is what tells which of them failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsDomainName(c.name), c.valid);
    }
}

// `expected` is compared in order, as the order decides which name is asked first and so which
// answer wins.
TEST(CandidateNames, FollowSearchListAndNdots) {
    struct Case {
        std::string label;
        std::string name;
        std::vector<std::string> search;
        int ndots;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"enough dots: unchanged first",
         "www.custom.example",
         {"pages.example", "b.example"},
         1,
         {"www.custom.example.", "www.custom.example.pages.example.",
          "www.custom.example.b.example."}},
        {"too few dots: suffixes first",
         "alpha",
         {"pages.example", "b.example"},
         1,
         {"alpha.pages.example.", "alpha.b.example.", "alpha."}},
        {"ndots 5",
         "www.custom.example",
         {"pages.example"},
         5,
         {"www.custom.example.pages.example.", "www.custom.example."}},
        {"exactly ndots counts as enough", "a.b", {"s.example"}, 1, {"a.b.", "a.b.s.example."}},
        {"ndots 0", "alpha", {"s.example"}, 0, {"alpha.", "alpha.s.example."}},
        {"trailing dot: alone",
         "www.custom.example.",
         {"pages.example"},
         5,
         {"www.custom.example."}},
        {"no search list", "alpha", {}, 1, {"alpha."}},
        {"suffix already absolute",
         "alpha",
         {"pages.example."},
         1,
         {"alpha.pages.example.", "alpha."}},
        {"root", ".", {"pages.example"}, 1, {"."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ResolverConfig config;
        config.search = c.search;
        config.ndots = c.ndots;
        EXPECT_EQ(CandidateNames(c.name, config), c.expected);
    }
}

TEST(CandidateNames, DropSuffixedNamesOverTheLengthLimit) {
    ResolverConfig config;
    config.search = {"pages.example"};
    std::string name(240, 'a');  // one label too long, but length is what is checked here
    // 240 characters, a dot and the 14 of "pages.example." make 255, one more than the 254
    // allowed, so just the unchanged name is left.
    EXPECT_EQ(CandidateNames(name, config), std::vector<std::string>{name + "."});
    // 254 characters without a final dot are too long even before a suffix is added, so there is
    // nothing to try.
    EXPECT_TRUE(CandidateNames(std::string(254, 'a'), config).empty());
}

TEST(RepoFromTexts, FirstExactRepoTextWins) {
    struct Case {
        std::string label;
        std::vector<std::string> texts;
        std::string expected;
    };
    // The match is on the exact bytes at the start of the text: case and leading blanks count, and
    // what follows the first "=" is returned untouched. An empty text after "repo=" is still a
    // match, which is why "repo=later" is not reached.
    const std::vector<Case> cases = {
        {"first of two", {"repo=first", "repo=second"}, "first"},
        {"other texts before", {"v=spf1 -all", "repo=site"}, "site"},
        {"exactly repo= ends the scan", {"repo=", "repo=later"}, ""},
        {"rest kept untrimmed", {"repo= spaced "}, " spaced "},
        {"capital letter", {"Repo=site", "REPO=site"}, ""},
        {"leading blank", {" repo=site"}, ""},
        {"shorter than the prefix", {"repo", "rep", ""}, ""},
        {"no texts", {}, ""},
        {"second = kept", {"repo=a=b"}, "a=b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(RepoFromTexts(c.texts), c.expected);
    }
}

TEST(AnswerError, ReadsLikeTheResolversErrors) {
    struct Case {
        std::string label;
        Answer answer;
        std::optional<std::string> expected;
    };
    // Builds an Answer with the fields a case does not care about left empty, so the table shows
    // just what matters for the error.
    auto answer = [](QueryType type, Outcome outcome, std::string server,
                     std::vector<Record> records = {}, std::vector<std::string> texts = {},
                     std::string detail = "") {
        Answer a;
        a.type = type;
        a.outcome = outcome;
        a.server = std::move(server);
        a.records = std::move(records);
        a.texts = std::move(texts);
        a.detail = std::move(detail);
        return a;
    };
    const std::string s = "127.0.0.1:53";
    // std::nullopt means that the answer is usable. An answer with records can still be an error:
    // a lone CNAME record does not satisfy an A query. Cases with an empty server check that the "
    // on <server>" part disappears from the text.
    const std::vector<Case> cases = {
        {"address answer", answer(QueryType::A, Outcome::Answered, s, {A("x.")}), std::nullopt},
        {"only other types", answer(QueryType::A, Outcome::Answered, s, {CNAME("x.", "y.")}),
         "lookup x on 127.0.0.1:53: no such host"},
        {"txt with texts", answer(QueryType::TXT, Outcome::Answered, s, {}, {"a"}), std::nullopt},
        {"txt without", answer(QueryType::TXT, Outcome::Answered, s),
         "lookup x on 127.0.0.1:53: no such host"},
        {"nxdomain", answer(QueryType::A, Outcome::NameError, s),
         "lookup x on 127.0.0.1:53: no such host"},
        {"nodata", answer(QueryType::CNAME, Outcome::NoData, "[::1]:53"),
         "lookup x on [::1]:53: no such host"},
        {"servfail", answer(QueryType::A, Outcome::Misbehaving, s),
         "lookup x on 127.0.0.1:53: server misbehaving"},
        {"timeout", answer(QueryType::A, Outcome::Timeout, ""), "lookup x: i/o timeout"},
        {"refused", answer(QueryType::A, Outcome::Refused, ""), "lookup x: connection refused"},
        {"garbage", answer(QueryType::A, Outcome::BadResponse, s),
         "lookup x on 127.0.0.1:53: cannot unmarshal DNS message"},
        {"other", answer(QueryType::A, Outcome::OtherFailure, "", {}, {}, "Out of memory"),
         "lookup x: Out of memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<Error> error = AnswerError("x", c.answer);
        // This must stop the case on a mismatch, because `*c.expected` below may be read only when
        // a text is expected.
        ASSERT_EQ(error.has_value(), c.expected.has_value());
        if (error) {
            EXPECT_EQ(error->message, *c.expected);
        }
    }
}

// GoogleTest builds a new fixture for each test, so answers, settings and the list of sent queries
// do not leak from one test to the next.
class ResolveCanonicalNameTest : public ::testing::Test {
protected:
    FakeBackend fake;
    // Returns the name with its final dot, as ResolveCanonicalName gives it; the dot is removed
    // later, in LookupCNAME.
    Result<std::string> resolve(std::string name) {
        return RunAwaitable(ResolveCanonicalName(fake, std::move(name)));
    }
};

// The A answer and the CNAME answer agree here, since the chain has one step. All three queries
// show up in `sent` although the first answer is enough, because they go out together.
TEST_F(ResolveCanonicalNameTest, AliasYieldsItsTarget) {
    fake.Alias("www.custom.example.", "alpha.pages.example.");
    fake.Address("www.custom.example.", QueryType::A,
                 {CNAME("www.custom.example.", "alpha.pages.example."), A("alpha.pages.example.")});
    EXPECT_EQ(resolve("www.custom.example"), "alpha.pages.example.");
    EXPECT_EQ(fake.sent,
              (std::vector<std::string>{"www.custom.example. A", "www.custom.example. AAAA",
                                        "www.custom.example. CNAME"}));
}

TEST_F(ResolveCanonicalNameTest, FirstAnswerProcessedDecides) {
    // A chain x -> y -> z: the address answer names the end, the CNAME answer the first target.
    fake.Address(
        "x.example.", QueryType::A,
        {CNAME("x.example.", "y.example."), CNAME("y.example.", "z.example."), A("z.example.")});
    fake.Alias("x.example.", "y.example.");
    // With the CNAME answer in front, its first target "y.example." is taken, and the later A
    // answer cannot replace it.
    fake.arrival["x.example."] = {QueryType::CNAME, QueryType::A, QueryType::AAAA};
    EXPECT_EQ(resolve("x.example"), "y.example.");
    // The AAAA query has no records and yields an error, which is passed over; the A answer comes
    // next and names the end of the chain, "z.example.".
    fake.arrival["x.example."] = {QueryType::AAAA, QueryType::A, QueryType::CNAME};
    EXPECT_EQ(resolve("x.example"), "z.example.");
}

// The first A record decides, not the first record: "other.example." is skipped for its type, and
// "later.example." comes too late. The capitals survive because the owner is returned unchanged.
TEST_F(ResolveCanonicalNameTest, RecordsBeforeTheAskedTypeArePassedOver) {
    // An AAAA record in front of the first A of an A answer, spelled as the server spelled it.
    fake.Address("Host.Example.", QueryType::A,
                 {AAAA("other.example."), A("Canon.Example."), A("later.example.")});
    EXPECT_EQ(resolve("Host.Example."), "Canon.Example.");
}

TEST_F(ResolveCanonicalNameTest, AddressOnlyHostYieldsItsOwnNameWithTheSuffixUsed) {
    fake.config.search = {"pages.example"};
    fake.Address("alpha.pages.example.", QueryType::A, {A("alpha.pages.example.")});
    // The missing CNAME is an error for that one query, but the candidate still counts as found
    // through its A answer.
    fake.Fails("alpha.pages.example.", QueryType::CNAME, Outcome::NoData);
    EXPECT_EQ(resolve("alpha"), "alpha.pages.example.");
    // The first candidate answered, so "alpha." was never asked.
    EXPECT_EQ(fake.sent.size(), 3u);
}

TEST_F(ResolveCanonicalNameTest, SearchGoesOnUntilACandidateAnswers) {
    fake.config.search = {"a.example", "b.example"};
    fake.Address("www.b.example.", QueryType::AAAA, {AAAA("www.b.example.")});
    EXPECT_EQ(resolve("www"), "www.b.example.");
    EXPECT_EQ(fake.sent, (std::vector<std::string>{"www.a.example. A", "www.a.example. AAAA",
                                                   "www.a.example. CNAME", "www.b.example. A",
                                                   "www.b.example. AAAA", "www.b.example. CNAME"}));
}

// The types are sent in three separate calls, so A is handled first whatever `arrival` says. The A
// and CNAME answers differ on purpose: "end.example." proves that the A answer decided, where the
// arrival order would have given "alpha.pages.example.".
TEST_F(ResolveCanonicalNameTest, SingleRequestSendsTheTypesOneByOne) {
    fake.config.singleRequest = true;
    fake.Alias("www.custom.example.", "alpha.pages.example.");
    // Arrival order only applies to queries sent together.
    fake.arrival["www.custom.example."] = {QueryType::CNAME, QueryType::A, QueryType::AAAA};
    fake.Address("www.custom.example.", QueryType::A, {A("end.example.")});
    EXPECT_EQ(resolve("www.custom.example"), "end.example.");
    EXPECT_EQ(fake.sent,
              (std::vector<std::string>{"www.custom.example. A", "www.custom.example. AAAA",
                                        "www.custom.example. CNAME"}));
}

TEST_F(ResolveCanonicalNameTest, ErrorsNameTheDomainAndPreferTheUnchangedName) {
    struct Case {
        std::string label;
        std::string name;
        std::vector<std::string> search;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"nothing anywhere",
         "nope.example",
         {},
         "lookup nope.example on 127.0.0.1:53: no such host"},
        {"unchanged name tried last still wins",
         "www",
         {"a.example"},
         "lookup www on 10.0.0.2:53: server misbehaving"},
        {"absolute name: the first error",
         "www.x.",
         {"a.example"},
         "lookup www.x. on 10.0.0.2:53: server misbehaving"},
        {"trailing dot kept in the text",
         "nope.example.",
         {},
         "lookup nope.example. on 127.0.0.1:53: no such host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new fake drops the failures and settings of the case before.
        fake = FakeBackend();
        fake.config.search = c.search;
        fake.Fails("www.", QueryType::CNAME, Outcome::Misbehaving, "10.0.0.2:53");
        fake.Fails("www.x.", QueryType::A, Outcome::Misbehaving, "10.0.0.2:53");
        Result<std::string> r = resolve(c.name);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.expected);
    }
}

// The names fail the syntax check before any candidate is built, for a colon, for having digits
// and dots alone, for being empty and for an empty label. No server was involved, so the message
// names none.
TEST_F(ResolveCanonicalNameTest, InvalidNamesFailWithoutAQuery) {
    for (std::string name : {"alpha.pages.example:8080", "127.0.0.1", "", "a..b"}) {
        SCOPED_TRACE(name);
        fake.sent.clear();
        Result<std::string> r = resolve(name);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "lookup " + name + ": no such host");
        EXPECT_TRUE(fake.sent.empty());
    }
}

TEST_F(ResolveCanonicalNameTest, InvalidCanonicalNamesAreRefused) {
    // A backslash, a name without a letter and a leading hyphen each break the syntax rules. The
    // answer itself is well formed and found, so it is the check on the final result that refuses
    // it, and the message carries no server.
    for (std::string target : {"bad\\032name.example.", "1.2.3.4.", "-x.example."}) {
        SCOPED_TRACE(target);
        fake.Alias("x.example.", target);
        Result<std::string> r = resolve("x.example");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message,
                  "lookup x.example: DNS response contained records which contain invalid names");
    }
}

TEST_F(ResolveCanonicalNameTest, HostsFileInTheConfiguredOrder) {
    struct Case {
        std::string label;
        std::string order;
        bool inDns;
        bool inHosts;
        std::string expected;  // canonical name or error text
        size_t queries;
    };
    // In `order`, "f" stands for the hosts file and "b" for DNS. `queries` is 0 when the file
    // settles the matter or DNS is not listed, and 3 (A, AAAA, CNAME) when the one candidate was
    // asked. With DNS listed first, the file is read after those three have failed.
    const std::vector<Case> cases = {
        {"files first answers alone", "fb", true, true, "Canon.Example.", 0},
        {"files first falls back to dns", "fb", true, false, "dns.example.", 3},
        {"dns first wins", "bf", true, true, "dns.example.", 3},
        {"dns first falls back to files", "bf", false, true, "Canon.Example.", 3},
        {"files only", "f", true, false, "lookup alias.example: no such host", 0},
        {"dns only ignores the file", "b", false, true,
         "lookup alias.example on 127.0.0.1:53: no such host", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake = FakeBackend();
        fake.config.hostsOrder = c.order;
        if (c.inDns) fake.Alias("alias.example.", "dns.example.");
        // The file's name has no final dot; the expected "Canon.Example." shows that the resolver
        // adds it.
        if (c.inHosts) fake.hosts["alias.example"] = "Canon.Example";
        Result<std::string> r = resolve("alias.example");
        EXPECT_EQ(r ? *r : r.error().message, c.expected);
        EXPECT_EQ(fake.sent.size(), c.queries);
    }
}

// The syntax check stands between the two places where the hosts file can be read, so with DNS
// first an invalid name returns before the fallback. The entry for "host:80" is there to show that
// it is not used.
TEST_F(ResolveCanonicalNameTest, InvalidNameNeverReachesTheHostsFileWhenDnsComesFirst) {
    fake.config.hostsOrder = "bf";
    fake.hosts["host:80"] = "odd";
    Result<std::string> r = resolve("host:80");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "lookup host:80: no such host");
    EXPECT_TRUE(fake.hostsAsked.empty());
}

// Unlike ResolveCanonicalName, ResolveTexts asks a single type per candidate and reports the error
// of the last candidate, not that of the unchanged name.
TEST(ResolveTexts, SearchListAndErrors) {
    FakeBackend fake;
    fake.config.search = {"pages.example"};
    fake.Texts("_vesk-pages.custom.example.pages.example.", {"repo=wrong"});
    fake.Texts("_vesk-pages.custom.example.", {"a", "repo=b"});
    // Enough dots: the unchanged name first, and it answers.
    auto r = RunAwaitable(ResolveTexts(fake, "_vesk-pages.custom.example"));
    EXPECT_EQ(r, (std::vector<std::string>{"a", "repo=b"}));
    EXPECT_EQ(fake.sent, std::vector<std::string>{"_vesk-pages.custom.example. TXT"});

    // The error of the last candidate tried is reported, with the name as asked.
    fake.Fails("_vesk-pages.nope.", QueryType::TXT, Outcome::Misbehaving, "10.0.0.9:53");
    r = RunAwaitable(ResolveTexts(fake, "_vesk-pages.nope"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "lookup _vesk-pages.nope on 127.0.0.1:53: no such host");

    fake.sent.clear();
    // The colon makes the whole query name invalid, so the prefix does not help and nothing is
    // sent.
    r = RunAwaitable(ResolveTexts(fake, "_vesk-pages.host:8080"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "lookup _vesk-pages.host:8080: no such host");
    EXPECT_TRUE(fake.sent.empty());
}

// The caches, through the resolver over a fake backend, with a clock the test moves.
class LookupTest : public ::testing::Test {
protected:
    // The order of the members matters: the resolver keeps a reference to `fake` and reads `now`
    // through the captured `this`, so both must be built before it and destroyed after it.
    FakeBackend fake;
    cache::Clock::time_point now = cache::Clock::now();
    Resolver resolver{fake, 1 << 20, [this] { return now; }};

    // The clock function reads `now` at each call, so the caches see the new time at once.
    void advance(cache::Clock::duration by) { now += by; }
    // The prefix keeps results and errors apart in one string; a successful but empty text shows
    // as "ok " with nothing behind it.
    std::string cname(std::string domain) {
        Result<std::string> r = RunAwaitable(resolver.LookupCNAME(std::move(domain)));
        return r ? "ok " + *r : "error " + r.error().message;
    }
    std::string txt(std::string domain) {
        Result<std::string> r = RunAwaitable(resolver.LookupRepoTXT(std::move(domain)));
        return r ? "ok " + *r : "error " + r.error().message;
    }
};

TEST_F(LookupTest, CanonicalNameIsCachedWithoutItsFinalDot) {
    fake.Alias("www.custom.example.", "alpha.pages.example.");
    EXPECT_EQ(cname("www.custom.example"), "ok alpha.pages.example");
    EXPECT_EQ(cname("www.custom.example"), "ok alpha.pages.example");
    // Three queries in total, one per type, means that the second call was answered from the
    // cache.
    EXPECT_EQ(fake.sent.size(), 3u);
}

TEST_F(LookupTest, FailureIsRememberedForAnHour) {
    EXPECT_EQ(cname("nope.example"), "error lookup nope.example on 127.0.0.1:53: no such host");
    // Repaired DNS makes no difference within the hour.
    fake.Alias("nope.example.", "alpha.pages.example.");
    // At 59 minutes the stored failure still answers, although the fake would now succeed; the 2
    // minutes added below make 61, past the expiry of one hour, and three more queries go out.
    advance(59min);
    EXPECT_EQ(cname("nope.example"), "error Previous request failure");
    EXPECT_EQ(fake.sent.size(), 3u);
    advance(2min);
    EXPECT_EQ(cname("nope.example"), "ok alpha.pages.example");
    EXPECT_EQ(fake.sent.size(), 6u);
}

TEST_F(LookupTest, PortFailsWithoutQueryAndIsCachedUnderThatValue) {
    EXPECT_EQ(cname("www.custom.example:8080"),
              "error lookup www.custom.example:8080: no such host");
    EXPECT_EQ(cname("www.custom.example:8080"), "error Previous request failure");
    EXPECT_TRUE(fake.sent.empty());
}

TEST_F(LookupTest, KeysAreTheDomainExactlyAsPassed) {
    fake.Alias("www.custom.example.", "alpha.pages.example.");
    fake.Alias("WWW.custom.example.", "Alpha.Pages.Example.");
    for (std::string key : {"www.custom.example", "www.custom.example.", "WWW.custom.example"}) {
        SCOPED_TRACE(key);
        size_t before = fake.sent.size();
        std::string first = cname(key);
        EXPECT_EQ(fake.sent.size(), before + 3);  // a new key: its own queries
        EXPECT_EQ(cname(key), first);
        EXPECT_EQ(fake.sent.size(), before + 3);
    }
    EXPECT_EQ(cname("WWW.custom.example"), "ok Alpha.Pages.Example");
}

TEST_F(LookupTest, RepoTextResultsAreCachedEvenWhenEmpty) {
    struct Case {
        std::string domain;
        std::vector<std::string> texts;
        std::string expected;
    };
    // In the second case "repo=" matches with an empty text; in the third nothing matches. Both
    // end as the same empty success and must be cached.
    const std::vector<Case> cases = {
        {"two.example", {"repo=first", "repo=second"}, "ok first"},
        {"exact.example", {"repo=", "repo=later"}, "ok "},
        {"capital.example", {"Repo=x", " repo=x", "rep"}, "ok "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        fake.Texts("_vesk-pages." + c.domain + ".", c.texts);
        size_t before = fake.sent.size();
        EXPECT_EQ(txt(c.domain), c.expected);
        EXPECT_EQ(txt(c.domain), c.expected);
        // One TXT query for two calls: an empty result is a hit the second time, where LookupCNAME
        // would read an empty entry as a failure.
        EXPECT_EQ(fake.sent.size(), before + 1);
    }
}

TEST_F(LookupTest, RepoTextFailuresAreNotCached) {
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(txt("plain.example"),
                  "error lookup _vesk-pages.plain.example on 127.0.0.1:53: no such host");
    }
    // One query for each failed call, so the second was not answered from the cache.
    EXPECT_EQ(fake.sent.size(), 2u);
    // Keyed by the domain, not the query name: a later record is found at once.
    fake.Texts("_vesk-pages.plain.example.", {"repo=site"});
    EXPECT_EQ(txt("plain.example"), "ok site");
}

TEST_F(LookupTest, RepoTextExpiresAfterAnHour) {
    fake.Texts("_vesk-pages.c.example.", {"repo=old"});
    EXPECT_EQ(txt("c.example"), "ok old");
    fake.Texts("_vesk-pages.c.example.", {"repo=new"});
    advance(59min);
    EXPECT_EQ(txt("c.example"), "ok old");
    // 59 and 2 minutes make 61, so the entry stored at the start has expired and the changed
    // record is read. The hit at 59 minutes did not extend its life.
    advance(2min);
    EXPECT_EQ(txt("c.example"), "ok new");
}

}  // namespace
}  // namespace vesk::dns
