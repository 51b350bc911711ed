/*
 * Checks which certificate the server presents, how it reads a client's offers, how ticket keys
 * rotate, and how whole handshakes over local connections end. Store keeps records in memory,
 * Fixture joins it to FakePeers and a selection, and Listener puts that selection behind a running
 * HTTPS server. Time, orders, DNS and gate answers come from the fakes, so tests move the clock
 * instead of waiting. Log level, metric counters and issuance marks belong to the whole process:
 * counts are compared before and after a step, and a test that takes a mark has to release it.
 */
#include "internal/server/tls.hpp"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <cstring>

#include "internal/log/testing/log_capture.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/net/testing/run.hpp"
#include "internal/server/testing/fakes.hpp"
#include "internal/server/testing/tls_client.hpp"

namespace vesk::server {
namespace {

using certificates::CertificateWrapper;
using certificates::TlsCertificatePtr;
using log::testing::LogCapture;
using testing::ClientOptions;
using testing::Connect;
using testing::FakePeers;
using testing::HttpsServer;
using testing::MakeRecord;
using testing::WaitFor;

constexpr std::string_view kPagesDomain = "pages.example";

// Record texts made once: key generation is the slow part of these tests.
const CertificateWrapper& fallbackRecord() {
    // Made on first use and then shared; callers that need a changed record work on a copy.
    static const CertificateWrapper record = MakeRecord("pages.example", std::chrono::hours(1));
    return record;
}
// Both records carry the same name and differ in when they fall due, so a test can swap one for
// the other and change nothing else.
const CertificateWrapper& storedRecord(bool due) {
    static const CertificateWrapper valid =
        MakeRecord("alpha.pages.example", std::chrono::hours(24));
    static const CertificateWrapper expired =
        MakeRecord("alpha.pages.example", -std::chrono::hours(1));
    return due ? expired : valid;
}

// A store in memory whose file writes are kept as texts.
struct Store {
    // Guards `writes`: the store calls its write function on a thread of its own while the test
    // reads.
    std::mutex mutex;
    std::vector<std::string> writes;
    // Declared after `writes` and the mutex, hence destroyed before them, because its write
    // function reaches both through `this`.
    certificates::CertificatesCachePtr cache;

    explicit Store(std::vector<CertificateWrapper> records = {}) {
        certificates::CertificateMap map;
        // Keyed by the record's own domain; of two records for one domain the later one stays.
        for (auto& r : records) map[r.Domain] = std::make_shared<const CertificateWrapper>(r);
        cache = std::make_shared<certificates::CertificatesCache>(
            std::make_shared<const CertificateWrapper>(fallbackRecord()), std::move(map),
            [this](const std::string&, std::string_view data) -> Result<void> {
                std::lock_guard lock(mutex);
                writes.emplace_back(data);
                return {};
            });
    }
    std::string LastWrite() {
        std::lock_guard lock(mutex);
        // Returns a copy made under the lock, or an empty string when nothing was written yet.
        return writes.empty() ? "" : writes.back();
    }
};

// The selection is declared last because it is built from the store's cache and the fake peers,
// and it is destroyed before them.
struct Fixture {
    FakePeers peers;
    Store store;
    std::shared_ptr<const CertificateSelection> selection;

    explicit Fixture(std::vector<CertificateWrapper> records = {}) : store(std::move(records)) {
        // The ACME client is null: obtaining a certificate is one of the replaced peers, so no
        // real client is needed.
        selection = std::make_shared<const CertificateSelection>(
            std::string(kPagesDomain), "certs.json", store.cache, nullptr, peers.Peers());
    }
    // Runs the coroutine to its end and hands back the result, so when it returns the order, the
    // store write and the log lines are done.
    TlsCertificatePtr Select(const std::string& name, bool stopping = false) {
        return net::testing::RunAwaitable(selection->Select(name, stopping));
    }
    // Tests compare this pointer: the same object means the fallback, whatever names the
    // certificates carry.
    TlsCertificatePtr Fallback() const { return store.cache->FallbackCertificate->TlsCertificate; }
};

// Reads the leaf, which comes first in the chain. The zeroed buffer makes a subject without a
// common name an empty string.
std::string commonName(const TlsCertificatePtr& form) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(form->chain.front().get()), NID_commonName, cn,
                              sizeof cn);
    return cn;
}

// ---- the choice of certificate ----

enum class Stored { None, Valid, Due };
// Stored covers a due record too, since it is still presented when no order may start.
enum class Presented { Fallback, Stored, New };

// One row: the name and state going in, then the certificate, log lines and number of DNS lookups
// expected to come out.
struct SelectionCase {
    // Also becomes the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* title;
    std::string serverName;
    Stored stored;
    // Makes the fake order fail; it matters only in rows that get as far as an order.
    bool issuanceFails;
    Presented presented;
    std::vector<std::pair<std::string, std::string>> logged;  // level, message
    int cnameLookups;
    bool gateRefuses = false;
    bool stopping = false;  // the server has begun to stop
};

class SelectionTable : public ::testing::TestWithParam<SelectionCase> {};

// Makes one choice per row and then checks every trace it leaves: counters, certificate, store,
// log, DNS lookups, gate questions and the name's mark.
TEST_P(SelectionTable, PresentsAndLogs) {
    const SelectionCase& c = GetParam();
    // At a higher level the debug lines the rows expect would be dropped.
    log::SetLevel(log::Level::Debug);
    std::vector<CertificateWrapper> records;
    if (c.stored != Stored::None) records.push_back(storedRecord(c.stored == Stored::Due));
    Fixture f(records);
    // One alias leads into the pages domain and one outside it. A name missing here has a lookup
    // that fails.
    f.peers.cnames = {{"blog.example.net", "alpha.pages.example"},
                      {"other.example.net", "alpha.other.example"}};
    f.peers.fail = c.issuanceFails;
    if (c.gateRefuses) f.peers.refused = {c.serverName};
    // Taken before the choice because a renewal replaces the entry; null when the name has no
    // record.
    auto before = f.store.cache->Lookup(c.serverName);

    // Started after the setup, so that only lines of the choice itself are counted.
    LogCapture capture;
    const metrics::Totals countedBefore = metrics::Sum();
    TlsCertificatePtr got = f.Select(c.serverName, c.stopping);
    const metrics::Totals countedAfter = metrics::Sum();

    ASSERT_TRUE(got);
    // Each choice is counted once, in the row it took; an order also as an issuance.
    metrics::Selection row = metrics::Selection::Obtained;
    // Works out the counter row from the case, and the order of the tests matters. One lookup and
    // a leading warning give NotOurs, while blog.example.net also needs one lookup but logs a
    // debug line first and falls through to Obtained. A valid record is tested before `stopping`,
    // because a stopping server still presents it and counts it as StoredValid.
    if (c.cnameLookups == 1 && !c.logged.empty() && c.logged.front().first == "warning") {
        row = metrics::Selection::NotOurs;
    } else if (c.gateRefuses) {
        row = metrics::Selection::Refused;
    } else if (c.stored == Stored::Valid) {
        row = metrics::Selection::StoredValid;
    } else if (c.stopping) {
        row = metrics::Selection::Stopping;
    } else if (c.issuanceFails) {
        row = metrics::Selection::Failed;
    }
    // The counters run on from earlier tests, so the differences are checked: 1 for the expected
    // row and 0 for each of the others.
    for (std::size_t i = 0; i < metrics::kSelections; ++i) {
        EXPECT_EQ(countedAfter.selections[i] - countedBefore.selections[i],
                  i == static_cast<std::size_t>(row) ? 1u : 0u)
            << "row " << i;
    }
    // An issuance is counted only when an order ran. A refused, stopped or stored choice leaves
    // both counters alone.
    const auto issued = static_cast<std::size_t>(metrics::Issuance::Succeeded);
    const auto failed = static_cast<std::size_t>(metrics::Issuance::Failed);
    EXPECT_EQ(countedAfter.issuances[issued] - countedBefore.issuances[issued],
              row == metrics::Selection::Obtained ? 1u : 0u);
    EXPECT_EQ(countedAfter.issuances[failed] - countedBefore.issuances[failed],
              row == metrics::Selection::Failed ? 1u : 0u);
    // Each order adds one duration, whether it succeeded or failed.
    EXPECT_EQ(countedAfter.issuanceDuration.count - countedBefore.issuanceDuration.count,
              static_cast<std::uint64_t>(f.peers.Orders()));
    switch (c.presented) {
        case Presented::Fallback:
            EXPECT_EQ(got, f.Fallback());
            break;
        case Presented::Stored:
            EXPECT_EQ(got, before->TlsCertificate);  // shared, not copied
            break;
        case Presented::New:
            EXPECT_NE(got, f.Fallback());
            // For a renewal the form must also differ from the due one; without an earlier record
            // there is nothing to compare.
            EXPECT_TRUE(!before || got != before->TlsCertificate);
            EXPECT_EQ(commonName(got), c.serverName);
            // Stored under the name, and the file was written before the choice completed.
            EXPECT_EQ(f.store.cache->Lookup(c.serverName)->TlsCertificate, got);
            // Searches the stored text for the record's domain field, which shows that this name
            // reached the file and not merely that something was written.
            EXPECT_NE(f.store.LastWrite().find("\"domain\":\"" + c.serverName + "\""),
                      std::string::npos);
            break;
    }
    // The number of lines is compared as well as their text, so an unexpected extra line fails the
    // row.
    std::vector<std::string> lines = capture.Lines();
    // A failed order also says when the next may start.
    EXPECT_EQ(lines.size(), c.logged.size() + (c.issuanceFails ? 1 : 0)) << capture.Text();
    for (const auto& [level, message] : c.logged) {
        EXPECT_TRUE(capture.Logged(level, message)) << level << " " << message << "\n"
                                                    << capture.Text();
    }
    if (c.issuanceFails) {
        // The first failure pauses the name for one minute. The expected text is built from the
        // same fake clock the selection uses, which this test does not move, so the times agree
        // exactly.
        std::string next = log::FormatTime(f.peers.Peers().now() + std::chrono::minutes(1));
        EXPECT_TRUE(capture.Logged("info", "No new certificate order for " + c.serverName +
                                               " before " + next + " (1 failed in a row)"))
            << capture.Text();
    }
    // Names inside the pages domain need no lookup, so a count of 0 also shows that DNS was left
    // out of the choice.
    EXPECT_EQ(f.peers.cnameLookups, c.cnameLookups);
    // The gate is asked before every order, and only then: never for a valid record.
    EXPECT_EQ(f.peers.gateQuestions, f.peers.Orders() + (c.gateRefuses ? 1 : 0));
    // The mark is released on every way out.
    EXPECT_FALSE(lockIfUnlockedDomain(c.serverName));
    // The check above took the mark itself. Left in place, it would make the next row with this
    // name look as if another handshake were ordering.
    unlockDomain(c.serverName);
}

// For a client that sent no name, the text has two spaces in a row where the name would stand.
std::string notOurs(const std::string& name) {
    return "Got ServerName for Domain " + name + " that we're not responsible for";
}
// What follows the name in the error line of a failed order; it has to match the error text the
// fake peers return.
const std::string kFailed = ": acme: error: 403 :: urn:ietf:params:acme:error:unauthorized";

// The last two flags of a row are gate refusal and stopping, false where left out. Names matched
// to the pages domain show 0 lookups, others 1, the empty name included. Compare the due rows: a
// renewal that fails ends with the fallback, while one that is refused or not started because the
// server is stopping leaves the due record in use.
INSTANTIATE_TEST_SUITE_P(
    Rows, SelectionTable,
    ::testing::Values(
        SelectionCase{"OutsideWithCanonicalOutside",
                      "other.example.net",
                      Stored::None,
                      false,
                      Presented::Fallback,
                      {{"warning", notOurs("other.example.net")}},
                      1},
        SelectionCase{"OutsideLookupFails",
                      "nowhere.example.net",
                      Stored::None,
                      false,
                      Presented::Fallback,
                      {{"warning", notOurs("nowhere.example.net")}},
                      1},
        SelectionCase{"NoServerName",
                      "",
                      Stored::None,
                      false,
                      Presented::Fallback,
                      {{"warning", notOurs("")}},
                      1},
        SelectionCase{
            "ValidRecord", "alpha.pages.example", Stored::Valid, false, Presented::Stored, {}, 0},
        SelectionCase{"NoRecordIssued",
                      "alpha.pages.example",
                      Stored::None,
                      false,
                      Presented::New,
                      {{"debug", "Obtaining new certificate for alpha.pages.example..."}},
                      0},
        SelectionCase{"NoRecordIssuanceFails",
                      "alpha.pages.example",
                      Stored::None,
                      true,
                      Presented::Fallback,
                      {{"debug", "Obtaining new certificate for alpha.pages.example..."},
                       {"error", "Failed to get certificate for alpha.pages.example" + kFailed}},
                      0},
        SelectionCase{"DueRecordRenewed",
                      "alpha.pages.example",
                      Stored::Due,
                      false,
                      Presented::New,
                      {{"debug", "Certificate for alpha.pages.example expired, renewing"},
                       {"debug", "TLS ServerName: alpha.pages.example"}},
                      0},
        SelectionCase{"DueRecordRenewalFails",
                      "alpha.pages.example",
                      Stored::Due,
                      true,
                      Presented::Fallback,
                      {{"debug", "Certificate for alpha.pages.example expired, renewing"},
                       {"debug", "TLS ServerName: alpha.pages.example"},
                       {"error", "Failed to get certificate for alpha.pages.example" + kFailed}},
                      0},
        SelectionCase{"CustomDomainGetsItsOwn",
                      "blog.example.net",
                      Stored::None,
                      false,
                      Presented::New,
                      {{"debug", "Obtaining new certificate for blog.example.net..."}},
                      1},
        SelectionCase{"GateRefusesNewName",
                      "nobody.pages.example",
                      Stored::None,
                      false,
                      Presented::Fallback,
                      {},
                      0,
                      true},
        // The due record is still the best there is for a name that no longer passes.
        SelectionCase{"GateRefusesRenewal",
                      "alpha.pages.example",
                      Stored::Due,
                      false,
                      Presented::Stored,
                      {},
                      0,
                      true},
        SelectionCase{"GateRefusesAlias",
                      "blog.example.net",
                      Stored::None,
                      false,
                      Presented::Fallback,
                      {},
                      1,
                      true},
        SelectionCase{"SuffixWithoutDot",
                      "xpages.example",
                      Stored::None,
                      false,
                      Presented::New,
                      {{"debug", "Obtaining new certificate for xpages.example..."}},
                      0},
        SelectionCase{"PagesDomainItself",
                      "pages.example",
                      Stored::None,
                      false,
                      Presented::New,
                      {{"debug", "Obtaining new certificate for pages.example..."}},
                      0},
        // A stopping server starts no order: what a refused one leaves, the valid record as ever.
        SelectionCase{"StoppingNoRecord",
                      "alpha.pages.example",
                      Stored::None,
                      false,
                      Presented::Fallback,
                      {},
                      0,
                      false,
                      true},
        SelectionCase{"StoppingDueRecord",
                      "alpha.pages.example",
                      Stored::Due,
                      false,
                      Presented::Stored,
                      {},
                      0,
                      false,
                      true},
        SelectionCase{"StoppingValidRecord",
                      "alpha.pages.example",
                      Stored::Valid,
                      false,
                      Presented::Stored,
                      {},
                      0,
                      false,
                      true},
        SelectionCase{"StoppingAlias",
                      "blog.example.net",
                      Stored::None,
                      false,
                      Presented::Fallback,
                      {},
                      1,
                      false,
                      true}),
    [](const auto& info) { return std::string(info.param.title); });

// Follows one name through its pauses: an order fails at 0 s, 59 s is too early, the order at 60 s
// fails again and doubles the pause, 179 s is too early, and the order at 180 s succeeds.
TEST(Selection, FailedOrderIsNotTriedAgainWithinItsBackoff) {
    log::SetLevel(log::Level::Debug);
    Fixture f;
    f.peers.fail = true;
    EXPECT_EQ(f.Select("alpha.pages.example"), f.Fallback());
    EXPECT_EQ(f.peers.Orders(), 1);

    // Within the minute: the fallback, no order, nothing logged, the gate not asked.
    f.peers.Advance(std::chrono::seconds(59));
    const auto backedOff = static_cast<std::size_t>(metrics::Selection::BackedOff);
    const auto locked = static_cast<std::size_t>(metrics::Selection::Locked);
    {
        // A capture of its own, ended with the block, so lines from the failed order before it are
        // not counted.
        LogCapture quiet;
        const metrics::Totals before = metrics::Sum();
        EXPECT_EQ(f.Select("alpha.pages.example"), f.Fallback());
        EXPECT_EQ(quiet.Lines().size(), 0u) << quiet.Text();
        EXPECT_EQ(metrics::Sum().selections[backedOff] - before.selections[backedOff], 1u);
    }
    // While another handshake holds the name's mark: the fallback, counted as such.
    {
        // Takes the mark as a handshake with an open order would. The choice is then counted as
        // Locked and not as BackedOff, although the pause is still running: the mark is looked at
        // first.
        ASSERT_FALSE(lockIfUnlockedDomain("alpha.pages.example"));
        const metrics::Totals before = metrics::Sum();
        EXPECT_EQ(f.Select("alpha.pages.example"), f.Fallback());
        const metrics::Totals after = metrics::Sum();
        EXPECT_EQ(after.selections[locked] - before.selections[locked], 1u);
        EXPECT_EQ(after.selections[backedOff] - before.selections[backedOff], 0u);
        unlockDomain("alpha.pages.example");
    }
    EXPECT_EQ(f.peers.Orders(), 1);
    // Still the one question from the first order, so the back-off is consulted before the gate.
    EXPECT_EQ(f.peers.gateQuestions, 1);
    // The mark was released all the same.
    EXPECT_FALSE(lockIfUnlockedDomain("alpha.pages.example"));
    // Released again, or the order expected next would find the name marked.
    unlockDomain("alpha.pages.example");

    // Then one order, which fails again: the pause doubles.
    f.peers.Advance(std::chrono::seconds(1));
    LogCapture second;
    EXPECT_EQ(f.Select("alpha.pages.example"), f.Fallback());
    EXPECT_EQ(f.peers.Orders(), 2);
    // Counted from the moment of the second failure, not from the first one.
    std::string next = log::FormatTime(f.peers.Peers().now() + std::chrono::minutes(2));
    EXPECT_TRUE(second.Logged("info", "No new certificate order for alpha.pages.example before " +
                                          next + " (2 failed in a row)"))
        << second.Text();
    // One second short of the two minutes.
    f.peers.Advance(std::chrono::seconds(119));
    EXPECT_EQ(f.Select("alpha.pages.example"), f.Fallback());
    EXPECT_EQ(f.peers.Orders(), 2);

    // Other names are not held up.
    f.peers.fail = false;
    // The pause belongs to the name that failed, so beta gets its order, the third in all.
    EXPECT_NE(f.Select("beta.pages.example"), f.Fallback());

    // Completes the 120 seconds; the pause is over exactly at its end.
    f.peers.Advance(std::chrono::seconds(1));
    TlsCertificatePtr issued = f.Select("alpha.pages.example");
    EXPECT_NE(issued, f.Fallback());
    // Two failed orders for alpha, one for beta and the one that has just succeeded.
    EXPECT_EQ(f.peers.Orders(), 4);
    // The same pointer means the stored record was used, which is why the number of orders stays
    // at 4.
    EXPECT_EQ(f.Select("alpha.pages.example"), issued);
    EXPECT_EQ(f.peers.Orders(), 4);
}

// Runs the choice against each answer the cluster's mark can give, and checks who orders, what is
// presented and when the mark is released.
TEST(Selection, ClusterMarkDecidesWhetherThisInstanceOrders) {
    enum class Mark { HeldElsewhere, Granted, GrantedWithRecord };
    struct Case {
        const char* title;
        Mark mark;
        bool orders;
        bool presentsFallback;
    };
    const Case cases[] = {
        {"another instance orders it", Mark::HeldElsewhere, false, true},
        {"this instance orders it", Mark::Granted, true, false},
        {"stored by the instance that held it before", Mark::GrantedWithRecord, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Fixture f;
        int releases = 0;
        bool storedAtRelease = false;
        SelectionPeers peers = f.peers.Peers();
        peers.clusterMark = [&](std::string name) -> asio::awaitable<std::function<void()>> {
            // An empty function tells the selection that another instance has the name. There is
            // nothing to release, so `releases` stays 0.
            if (c.mark == Mark::HeldElsewhere) co_return nullptr;
            if (c.mark == Mark::GrantedWithRecord) {
                // Puts the record in the store after the selection has found none but before it
                // holds the mark. It must look again once it has the mark, or it would order a
                // second certificate.
                f.store.cache->AddCertIfNewer(storedRecord(false), "certs.json");
            }
            // The name is copied into the release function, which runs after this coroutine and
            // its parameter are gone.
            co_return [&, name] {
                ++releases;
                storedAtRelease = f.store.cache->Lookup(name) != nullptr;
            };
        };
        // The fixture's own selection was built without a cluster mark, so the changed copy of the
        // peers needs a selection of its own.
        auto selection = std::make_shared<const CertificateSelection>(
            std::string(kPagesDomain), "certs.json", f.store.cache, nullptr, peers);
        TlsCertificatePtr chosen =
            net::testing::RunAwaitable(selection->Select("alpha.pages.example"));
        EXPECT_EQ(chosen == f.Fallback(), c.presentsFallback);
        EXPECT_EQ(f.peers.Orders(), c.orders ? 1 : 0);
        // Exactly once when granted, including the case where the record was already there and no
        // order followed.
        EXPECT_EQ(releases, c.mark == Mark::HeldElsewhere ? 0 : 1);
        // A mark is let go only once the record it was taken for is stored.
        if (c.mark != Mark::HeldElsewhere) EXPECT_TRUE(storedAtRelease);
        // This process's own mark went too.
        EXPECT_FALSE(lockIfUnlockedDomain("alpha.pages.example"));
        // Lets go of the mark the check above has just taken, as the next case uses the same name.
        unlockDomain("alpha.pages.example");
    }
}

TEST(Selection, NowDecidesOnlyValidRecordsInThePagesDomain) {
    Fixture valid({storedRecord(false)});
    // The very object the store holds, so this path makes no new TLS form per handshake.
    EXPECT_EQ(valid.selection->SelectNow("alpha.pages.example"),
              valid.store.cache->Lookup("alpha.pages.example")->TlsCertificate);
    // Null here means only "not decided at once": beta has no record and blog.example.net needs a
    // DNS lookup, so both are left to Select.
    EXPECT_EQ(valid.selection->SelectNow("beta.pages.example"), nullptr);
    EXPECT_EQ(valid.selection->SelectNow("blog.example.net"), nullptr);
    Fixture due({storedRecord(true)});
    // A due record calls for a renewal, which may wait, so it is not handed out on this path
    // either.
    EXPECT_EQ(due.selection->SelectNow("alpha.pages.example"), nullptr);
}

TEST(Selection, ValidityIsJudgedByTheClockItIsGiven) {
    log::SetLevel(log::Level::Debug);
    Fixture f({storedRecord(false)});  // falls due in a day
    TlsCertificatePtr stored = f.store.cache->Lookup("alpha.pages.example")->TlsCertificate;
    // 23 of the record's 24 hours: both ways of choosing still give the stored form and no order
    // starts.
    f.peers.Advance(std::chrono::hours(23));
    EXPECT_EQ(f.selection->SelectNow("alpha.pages.example"), stored);
    EXPECT_EQ(f.Select("alpha.pages.example"), stored);
    EXPECT_EQ(f.peers.Orders(), 0);

    // Now 25 hours in, one past the due time. The record itself is unchanged; only the clock asked
    // on each choice has moved.
    f.peers.Advance(std::chrono::hours(2));
    EXPECT_EQ(f.selection->SelectNow("alpha.pages.example"), nullptr);
    LogCapture logs;
    TlsCertificatePtr renewed = f.Select("alpha.pages.example");
    EXPECT_NE(renewed, stored);
    EXPECT_EQ(f.peers.Orders(), 1);
    EXPECT_TRUE(logs.Contains("Certificate for alpha.pages.example expired, renewing"))
        << logs.Text();
}

// ---- parsing what the client offers ----

std::vector<unsigned char> sniExtension(std::string_view name) {
    // Builds the extension's body: two bytes of list length, one of name type (0 for a host name),
    // two of name length, then the name. For "a" the list is 3 + 1 = 4 bytes, giving 0 4 0 0 1
    // 'a'.
    std::vector<unsigned char> e;
    std::size_t entry = 3 + name.size();
    e = {static_cast<unsigned char>(entry >> 8), static_cast<unsigned char>(entry), 0,
         static_cast<unsigned char>(name.size() >> 8), static_cast<unsigned char>(name.size())};
    e.insert(e.end(), name.begin(), name.end());
    return e;
}

TEST(ServerName, KeptExactlyOrRefused) {
    // Names come back byte for byte, upper case included. 255 bytes is the longest accepted. The
    // name with a zero byte is given its length, since a plain literal would end at that byte.
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"alpha.pages.example", true},
        {"ALPHA.Pages.Example", true},
        {"a", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"alpha.pages.example.", false},
        {std::string("a\0b", 3), false},
        {"a b", false},
        {"caf\xc3\xa9.example", false},
        {"a\x7f", false},
    };
    for (const auto& c : cases) {
        // Kept in a variable because the parsed name is a view into these bytes.
        auto ext = sniExtension(c.name);
        auto got = ParseServerName(ext);
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (got) {
            EXPECT_EQ(*got, c.name);
        }
    }
    // In order: no list length; half of one; a list length of 5 with 4 bytes behind it; a name
    // length of 9 with no name; a list of 2 bytes, too short for a type and a name length.
    std::vector<std::vector<unsigned char>> malformed = {
        {}, {0}, {0, 5, 0, 0, 3, 'a'}, {0, 3, 0, 0, 9}, {0, 2, 0, 0},
    };
    for (const auto& m : malformed) EXPECT_FALSE(ParseServerName(m).has_value());
    // Two host names in one extension are refused; other name types are passed over.
    std::vector<unsigned char> two = {0, 8, 0, 0, 1, 'a', 0, 0, 1, 'b'};
    EXPECT_FALSE(ParseServerName(two).has_value());
    // Both lists are two entries of 4 bytes, hence the 8. Here the first entry has type 7 and is
    // skipped, so "b" is the only host name.
    std::vector<unsigned char> otherType = {0, 8, 7, 0, 1, 'x', 0, 0, 1, 'b'};
    EXPECT_EQ(*ParseServerName(otherType), "b");
}

TEST(Alpn, ServerPreferenceWins) {
    // The wire form puts a length byte before each protocol, so "h2" becomes 2 'h' '2'.
    auto wire = [](std::vector<std::string> protocols) {
        std::vector<unsigned char> w;
        for (auto& p : protocols) {
            w.push_back(static_cast<unsigned char>(p.size()));
            w.insert(w.end(), p.begin(), p.end());
        }
        return w;
    };
    // The client's order has no say: "h2" before "http/1.1" still gives "http/1.1", and "http/1.0"
    // wins over "http/1.1" because the server's list has it earlier.
    struct Case {
        std::vector<std::string> offered;
        std::string chosen;
    } cases[] = {
        {{"h2", "http/1.1"}, "http/1.1"},
        {{"h2"}, "h2"},
        {{"h2c", "h2"}, "h2"},
        {{"h2c"}, "h2c"},
        {{"http/0.9"}, "http/0.9"},
        {{"spdy/3", "h3"}, ""},
        {{"http/1.0", "http/1.1"}, "http/1.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChooseAlpn(wire(c.offered)), c.chosen);
    // The length byte promises five bytes and two follow. A broken list chooses nothing, and the
    // parser must not read past its end.
    std::vector<unsigned char> truncated = {5, 'h', '2'};
    EXPECT_EQ(ChooseAlpn(truncated), "");
}

TEST(Suites, ChaChaFirstUnlessTheClientLeadsWithAesGcm) {
    // The first suite the server knows settles it, even one it does not offer: 0xc013 is known and
    // is no AES-GCM suite, so ChaCha20 goes first although 0xc02f follows. Without AES hardware
    // the client's list does not matter.
    struct Case {
        std::vector<std::uint16_t> client;
        bool hardware;
        bool chacha;
    } cases[] = {
        {{0xc02f, 0xcca8}, true, false},          // AES-GCM first
        {{0xcca8, 0xc02f}, true, true},           // ChaCha20 first
        {{0x1301, 0xcca8}, true, false},          // a TLS 1.3 AES-GCM suite counts
        {{0x1303, 0xc02f}, true, true},           // and a TLS 1.3 ChaCha20 one
        {{0xc013, 0xc02f}, true, true},           // first known suite is AES-CBC
        {{0x0a0a, 0xffff, 0xc02b}, true, false},  // unknown code points passed over
        {{0x0a0a}, true, true},                   // none known
        {{0xc02f, 0xcca8}, false, true},          // no AES hardware
    };
    for (const auto& c : cases) EXPECT_EQ(PreferChaCha(c.client, c.hardware), c.chacha);
}

TEST(TicketKeys, InstalledKeysAreKeptUntilTheNextInstall) {
    auto now = std::chrono::steady_clock::now();
    // The clock reads `now` by reference, so changing the variable is all it takes to let time
    // pass.
    TicketKeys keys(std::chrono::hours(24), [&] { return now; });
    // The key this object made for itself, kept to show that an install replaces it.
    const TicketKeys::Key own = keys.Current();
    TicketKeys::Key a{}, b{}, c{};
    // Key is made of byte arrays alone, so it can be filled as a whole; a different byte for each
    // key makes comparing the names enough.
    std::memset(&a, 'a', sizeof a);
    std::memset(&b, 'b', sizeof b);
    std::memset(&c, 'c', sizeof c);
    // The key in use comes first, then the one before it, which may still open tickets but is not
    // reported as current.
    keys.Install(b, &a);
    TicketKeys::Key found;
    bool current = false;
    EXPECT_EQ(std::memcmp(keys.Current().name, b.name, sizeof b.name), 0);
    ASSERT_TRUE(keys.Find(a.name, found, current));
    EXPECT_FALSE(current);
    // The object's own key is not kept as a previous one: after an install only the installed keys
    // are known.
    EXPECT_FALSE(keys.Find(own.name, found, current));
    // Days pass: the installed key stays, the source rotates it.
    now += std::chrono::hours(72);
    EXPECT_EQ(std::memcmp(keys.Current().name, b.name, sizeof b.name), 0);
    // b moves from current to previous because the source passes it as such, and a drops out.
    keys.Install(c, &b);
    EXPECT_EQ(std::memcmp(keys.Current().name, c.name, sizeof c.name), 0);
    EXPECT_FALSE(keys.Find(a.name, found, current));
    ASSERT_TRUE(keys.Find(b.name, found, current));
    // Without a previous key b is forgotten at once, although it was installed a moment ago; the
    // object does not remember it by itself.
    keys.Install(c, nullptr);
    EXPECT_FALSE(keys.Find(b.name, found, current));
}

TEST(TicketKeys, CurrentAndPreviousResumeOlderDoNot) {
    auto now = std::chrono::steady_clock::now();
    TicketKeys keys(std::chrono::hours(24), [&] { return now; });
    // The key made at the start, which the steps below follow from current to previous to gone.
    TicketKeys::Key first = keys.Current();
    TicketKeys::Key found;
    bool current = false;
    ASSERT_TRUE(keys.Find(first.name, found, current));
    EXPECT_TRUE(current);
    // Exactly one period later: the key is due at 24 hours, not just after.
    now += std::chrono::hours(24);
    TicketKeys::Key second = keys.Current();
    EXPECT_NE(std::memcmp(first.name, second.name, 16), 0);
    ASSERT_TRUE(keys.Find(first.name, found, current));
    EXPECT_FALSE(current);
    // The previous key must come back with its own secrets and not merely under its name, or old
    // tickets could not be opened.
    EXPECT_EQ(std::memcmp(found.aes, first.aes, 32), 0);
    now += std::chrono::hours(24);
    // Nothing has called Current since the clock moved, so Find itself has to rotate when the time
    // has come. The first key is now two rotations old and the second is the previous one.
    EXPECT_FALSE(keys.Find(first.name, found, current));
    EXPECT_TRUE(keys.Find(second.name, found, current));
}

// ---- handshakes against the listener ----

net::Handler helloHandler() {
    // Answers with the request's host, so that a test can tell from a reply which request it
    // belongs to.
    return [](const net::Request& request, net::Response& response) -> asio::awaitable<void> {
        response.body = net::Body::Of("hello " + request.host);
        co_return;
    };
}

// A server on a local port with the fixture's selection behind it. Declared last, it is destroyed
// first, before the selection and store its handshakes use.
struct Listener {
    Fixture fixture;
    std::shared_ptr<const net::TlsContext> tls;
    std::optional<HttpsServer> server;

    explicit Listener(std::vector<CertificateWrapper> records = {}, TlsOptions options = {},
                      unsigned threads = 1)
        : fixture(std::move(records)) {
        auto made = MakeTlsConfig(fixture.selection, std::move(options));
        // Thrown because the ASSERT macros cannot be used in a constructor.
        if (!made) throw std::runtime_error(made.error().message);
        tls = *made;
        server.emplace(tls, helloHandler(), threads);
    }
    unsigned short Port() const { return server->Port(); }
};

TEST(Handshake, AlpnDecidesTheProtocol) {
    Listener l({storedRecord(false)});
    // `handshake` and `answersHttp1` are separate because "h2c" and "http/0.9" are agreed in the
    // handshake but the connection is then closed unanswered. A client that offers no ALPN at all
    // is served HTTP/1.1.
    struct Case {
        std::vector<std::string> offered;
        bool handshake;
        std::string alpn;
        bool answersHttp1;
    } cases[] = {
        {{"h2", "http/1.1"}, true, "http/1.1", true}, {{}, true, "", true},
        {{"http/1.0"}, true, "http/1.0", true},       {{"h2c"}, true, "h2c", false},
        {{"http/0.9"}, true, "http/0.9", false},      {{"spdy/3.1"}, false, "", false},
    };
    for (const auto& c : cases) {
        ClientOptions o;
        o.serverName = "alpha.pages.example";
        o.alpn = c.offered;
        auto h = Connect(l.Port(), o);
        ASSERT_EQ(h.ok, c.handshake) << ::testing::PrintToString(c.offered);
        if (!c.handshake) {
            // The client learns why: an offer without any common protocol ends in this alert and
            // not in a bare close.
            EXPECT_EQ(h.alert, SSL_AD_NO_APPLICATION_PROTOCOL);
            continue;
        }
        EXPECT_EQ(h.alpn, c.alpn);
        // The same HTTP/1.1 request goes out whatever was agreed, so the reply shows which
        // protocol the server really speaks.
        std::string reply = h.Exchange("GET / HTTP/1.1\r\nHost: alpha.pages.example\r\n\r\n",
                                       "hello alpha.pages.example");
        if (c.answersHttp1) {
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
            EXPECT_NE(reply.find("hello alpha.pages.example"), std::string::npos);
        } else {
            EXPECT_EQ(reply, "");  // closed without a reply
        }
    }
}

TEST(Handshake, OnlyH2SpeaksHttp2) {
    Listener l({storedRecord(false)});
    ClientOptions o;
    o.serverName = "alpha.pages.example";
    // Offered alone, because "http/1.1" beside it would be chosen first.
    o.alpn = {"h2"};
    auto h = Connect(l.Port(), o);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.alpn, "h2");
    // The client preface and an empty SETTINGS frame; the server's first frame is its SETTINGS.
    std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // A frame header of nine bytes: length 0 in three bytes, type 4 (SETTINGS), flags 0, stream 0
    // in four. The length is passed because the text contains zero bytes.
    preface += std::string("\0\0\0\x04\0\0\0\0\0", 9);
    std::string reply = h.Exchange(preface, std::string(1, '\x04'));
    ASSERT_GE(reply.size(), 9u);
    // Byte 3 follows the three length bytes and is the frame's type.
    EXPECT_EQ(reply[3], '\x04');
}

TEST(Handshake, VersionsTwelveAndThirteenOnly) {
    Listener l({storedRecord(false)});
    // Where the lowest and highest version are the same, the client accepts that version alone, so
    // the agreed one must equal `max`.
    struct Case {
        int min, max;
        bool ok;
    } cases[] = {
        {TLS1_2_VERSION, TLS1_2_VERSION, true},
        {TLS1_3_VERSION, TLS1_3_VERSION, true},
        {TLS1_VERSION, TLS1_1_VERSION, false},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        ClientOptions o;
        o.serverName = "alpha.pages.example";
        o.minVersion = c.min;
        o.maxVersion = c.max;
        auto h = Connect(l.Port(), o);
        EXPECT_EQ(h.ok, c.ok) << c.max;
        if (c.ok) {
            EXPECT_EQ(h.version, c.max);
            EXPECT_EQ(h.subjectCn, "alpha.pages.example");
        } else {
            // The server logs on its own thread, perhaps after the client has already seen the
            // failure, so the line is waited for.
            EXPECT_TRUE(WaitFor([&] {
                return capture.Contains("http: TLS handshake error from 127.0.0.1:");
            })) << capture.Text();
            EXPECT_TRUE(capture.Contains("unsupported protocol")) << capture.Text();
        }
    }
}

TEST(Handshake, Tls12SuiteFollowsTheServerOrder) {
    // In the first row the client leads with AES256-GCM on AES hardware, so AES goes first, yet
    // AES128 is chosen because the server ranks it higher. In the third the client leads with a
    // CBC suite, which is known but not AES-GCM, so ChaCha20 wins although the client lists it
    // last.
    struct Case {
        bool hardware;
        std::string clientList;
        std::string chosen;  // empty: no suite in common
    } cases[] = {
        {true,
         "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {true, "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256",
         "ECDHE-RSA-CHACHA20-POLY1305"},
        {true, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305",
         "ECDHE-RSA-CHACHA20-POLY1305"},
        {false, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
         "ECDHE-RSA-CHACHA20-POLY1305"},
        {false, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        // An RSA certificate rules out the ECDSA suites, and CBC suites are not offered.
        {true, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384",
         "ECDHE-RSA-AES256-GCM-SHA384"},
        {true, "ECDHE-RSA-AES128-SHA:AES128-GCM-SHA256", ""},
    };
    // The hardware flag is fixed when the configuration is made, so each value needs its own
    // listener and runs only its own rows.
    for (bool hardware : {true, false}) {
        TlsOptions options;
        options.aesGcmHardware = hardware;
        Listener l({storedRecord(false)}, options);
        for (const auto& c : cases) {
            if (c.hardware != hardware) continue;
            ClientOptions o;
            o.serverName = "alpha.pages.example";
            // The rows name TLS 1.2 suites; a TLS 1.3 handshake would agree on one from outside
            // the list.
            o.maxVersion = TLS1_2_VERSION;
            o.cipherList = c.clientList;
            auto h = Connect(l.Port(), o);
            EXPECT_EQ(h.ok, !c.chosen.empty()) << c.clientList;
            if (h.ok) {
                EXPECT_EQ(h.cipher, c.chosen) << c.clientList;
            }
        }
    }
}

TEST(Handshake, PlainHttpGetsTheFixedReplyAndOtherBytesAnError) {
    Listener l;
    // Sends the text, ends the sending side and collects whatever comes until the server closes,
    // as a reply may arrive in several pieces.
    auto send = [&](std::string_view text) {
        int fd = testing::ConnectTcp(l.Port());
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        std::string got;
        char buf[512];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, n);
        ::close(fd);
        return got;
    };
    LogCapture capture;
    // These five methods are recognised at the start of the connection; DELETE further down is not
    // and counts as a failed handshake.
    for (std::string_view start :
         {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HEAD / HTTP/1.0\r\n\r\n",
          "POST /x HTTP/1.1\r\n\r\n", "PUT /x HTTP/1.1\r\n\r\n", "OPTIONS * HTTP/1.1\r\n\r\n"}) {
        std::string reply = send(start);
        EXPECT_EQ(reply, net::kPlainHttpOnTlsReply) << start;
        // Pins the length too, so a change to the shared constant does not pass unnoticed.
        EXPECT_EQ(reply.size(), 76u);
    }
    // The fixed reply is not logged as a handshake error.
    EXPECT_EQ(capture.Lines().size(), 0u) << capture.Text();
    EXPECT_EQ(send("DELETE / HTTP/1.1\r\n\r\n"), "");
    EXPECT_TRUE(capture.Contains("http: TLS handshake error from 127.0.0.1:")) << capture.Text();
    // Emptied so that the EOF line can only come from the next connection.
    capture.Clear();
    EXPECT_EQ(send("GET"), "");  // closed before five bytes
    EXPECT_TRUE(capture.Contains(": EOF")) << capture.Text();
}

TEST(Handshake, BadServerNamesFailWithAnAlert) {
    Listener l({storedRecord(false)});
    // A trailing dot, a space and bytes outside ASCII: three of the forms ParseServerName refuses,
    // here sent by a real client.
    for (std::string name : {std::string("alpha.pages.example."), std::string("a b.pages.example"),
                             std::string("caf\xc3\xa9.pages.example")}) {
        LogCapture capture;
        ClientOptions o;
        o.serverName = name;
        auto h = Connect(l.Port(), o);
        EXPECT_FALSE(h.ok) << name;
        EXPECT_TRUE(WaitFor([&] { return capture.Contains("http: TLS handshake error"); }))
            << capture.Text();
    }
    // Letter case is kept: the upper-case name is not in the pages domain.
    LogCapture capture;
    ClientOptions o;
    o.serverName = "ALPHA.PAGES.EXAMPLE";
    auto h = Connect(l.Port(), o);
    // The handshake succeeds all the same: the name has no alias in the fakes, so it is taken as
    // not ours and gets the fallback.
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.subjectCn, "pages.example");
    EXPECT_TRUE(capture.Logged("warning", notOurs("ALPHA.PAGES.EXAMPLE"))) << capture.Text();
}

TEST(Handshake, ResumesWithTicketsAcrossLoopsUntilTheKeyIsRetired) {
    auto now = std::chrono::steady_clock::now();
    // The server's loops read the clock while the test moves it, so both sides take this lock.
    std::mutex clockMutex;
    TlsOptions options;
    options.ticketClock = [&] {
        std::lock_guard lock(clockMutex);
        return now;
    };
    // Declared after the clock and its mutex, which its options refer to, so it is gone before
    // they are.
    Listener l({storedRecord(false)}, options, 2);
    auto advance = [&](std::chrono::hours by) {
        std::lock_guard lock(clockMutex);
        now += by;
    };
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        ClientOptions o;
        o.serverName = "alpha.pages.example";
        // Both versions are tried because they hand out tickets differently: TLS 1.2 within the
        // handshake, TLS 1.3 after it.
        o.minVersion = o.maxVersion = version;
        // Three tickets of the first key, from full handshakes on alternating loops (a TLS 1.3
        // client uses each ticket once).
        std::vector<std::shared_ptr<SSL_SESSION>> tickets;
        for (int i = 0; i < 3; ++i) {
            auto full = Connect(l.Port(), o);
            ASSERT_TRUE(full.ok);
            EXPECT_FALSE(full.resumed);
            // Reading a reply is needed before the session is taken, since a TLS 1.3 client
            // receives its tickets only with data after the handshake.
            full.Exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "hello a");
            tickets.push_back(full.Session());
        }
        auto resume = [&](const std::shared_ptr<SSL_SESSION>& ticket) {
            ClientOptions with = o;
            with.session = ticket.get();
            auto h = Connect(l.Port(), with);
            EXPECT_TRUE(h.ok);
            return h.resumed;
        };
        // The fourth connection runs on the other loop than the first.
        EXPECT_TRUE(resume(tickets[0])) << version;
        // 25 hours is past one period, so the tickets' key has become the previous one. 24 more
        // bring the next rotation, after which it is gone. The second version starts from whatever
        // key is then current.
        advance(std::chrono::hours(25));
        EXPECT_TRUE(resume(tickets[1])) << version << ": the previous key still resumes";
        advance(std::chrono::hours(24));
        EXPECT_FALSE(resume(tickets[2])) << version << ": a retired key does not";
    }
}

TEST(Handshake, RepliesOfEverySizeArriveWholeOnOneConnection) {
    Fixture f({storedRecord(false)});
    auto tls = MakeTlsConfig(f.selection);
    ASSERT_TRUE(tls);
    // The body's size is the path; its bytes follow a pattern that shows a lost or doubled piece.
    HttpsServer server(
        *tls,
        [files = std::make_shared<body::FileAllowance>(1)](
            const net::Request& request, net::Response& response) -> asio::awaitable<void> {
            // The path without its slash: "/16384" asks for 16384 bytes.
            std::size_t size = std::stoul(request.path.substr(1));
            std::string body(size, '\0');
            // i * 7 alone repeats every 26 bytes, which would hide a lost piece of 26 or 260.
            // Adding i / 251 breaks that: byte 0 is 'a', but byte 260 is (1820 + 1) % 26 = 1, a
            // 'b'.
            for (std::size_t i = 0; i < size; ++i)
                body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
            // Sealed: the larger ones are read through the mapping of their file.
            response.body = net::Body::Sealed(std::move(body), files);
            co_return;
        });
    auto h = Connect(server.Port(), testing::WithName("alpha.pages.example"));
    ASSERT_TRUE(h.ok);
    // Nothing, one byte, sizes around the 16 KiB a TLS record can carry at most, and bodies that
    // need many records. All use one connection, so bytes left over from one reply would spoil the
    // next.
    for (std::size_t size :
         {std::size_t(0), std::size_t(1), std::size_t(16 * 1024 - 100), std::size_t(16 * 1024),
          std::size_t(100 * 1024), std::size_t(5 * 1024 * 1024)}) {
        std::string request = "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: a\r\n\r\n";
        SSL_write(h.ssl.get(), request.data(), static_cast<int>(request.size()));
        std::string got;
        std::size_t headEnd = std::string::npos;
        std::size_t want = 0;
        char buf[16384];
        // Reads until the head is complete, then until the head, its 4 closing bytes and the
        // announced body are there. `want` is still 0 until the head has been found.
        while (headEnd == std::string::npos || got.size() < headEnd + 4 + want) {
            int n = SSL_read(h.ssl.get(), buf, sizeof buf);
            ASSERT_GT(n, 0) << size;
            got.append(buf, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos &&
                (headEnd = got.find("\r\n\r\n")) != std::string::npos) {
                auto at = got.find("Content-Length: ");
                ASSERT_NE(at, std::string::npos) << got.substr(0, headEnd);
                // 16 is the length of "Content-Length: "; the conversion stops at the line's end.
                want = std::stoul(got.substr(at + 16));
                ASSERT_EQ(want, size);
            }
        }
        std::string body = got.substr(headEnd + 4);
        // Also catches too much: bytes read beyond the announced length would make this longer
        // than `size`.
        ASSERT_EQ(body.size(), size);
        for (std::size_t i = 0; i < size; ++i) {
            // Stops at the first wrong byte, as one shift in a body of 5 MiB would otherwise
            // report millions.
            ASSERT_EQ(body[i], static_cast<char>('a' + (i * 7 + i / 251) % 26))
                << size << " at " << i;
        }
    }
}

// Two requests in one TLS record, the first exactly as long as the server's first read: the
// second is then held by OpenSSL, not by the socket, when the connection goes idle.
TEST(Handshake, APipelinedRequestHeldByOpenSslIsAnswered) {
    Listener l({storedRecord(false)});
    auto h = Connect(l.Port(), testing::WithName("alpha.pages.example"));
    ASSERT_TRUE(h.ok);
    std::string first = "GET /a HTTP/1.1\r\nHost: first\r\nX-Pad: ";
    // The start is 37 bytes and the closing line ends 4, so 512 - 37 - 4 = 471 bytes of padding
    // make the request exactly 512 long.
    first += std::string(512 - first.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(first.size(), 512u);
    // Both requests go out in one write, and the exchange waits for the second answer. A server
    // that waited for the socket to become readable would not notice the second request, whose
    // bytes have already left it.
    std::string reply =
        h.Exchange(first + "GET /b HTTP/1.1\r\nHost: second\r\n\r\n", "hello second");
    EXPECT_NE(reply.find("hello first"), std::string::npos) << reply;
    EXPECT_NE(reply.find("hello second"), std::string::npos) << reply;
}

// A real ClientHello for `serverName`, as an OpenSSL client sends it.
std::string clientHello(const std::string& serverName) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::shared_ptr<SSL> ssl(SSL_new(ctx.get()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The connection takes ownership of both memory buffers, so they are not freed here.
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
    // Writes the ClientHello to `out` and then fails for want of an answer, since `in` is empty.
    // That is expected, so the result is not looked at.
    SSL_connect(ssl.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    // Copied, because the bytes belong to a buffer that is freed with the connection.
    return std::string(data, static_cast<std::size_t>(length));
}

TEST(Handshake, BadHandshakeBytesAreLoggedAndOthersServed) {
    Listener l({storedRecord(false)});
    std::string hello = clientHello("alpha.pages.example");
    // Makes sure a hello was really produced, otherwise the cases cut from it would test nothing.
    ASSERT_GT(hello.size(), 100u);
    // Sends `bytes` in pieces of `piece` bytes, then (with `finish`) ends the sending side, and
    // returns the first bytes the server answers (empty when it closed without a word).
    auto exchange = [&](std::string_view bytes, std::size_t piece, bool finish) {
        int fd = testing::ConnectTcp(l.Port());
        // Without this the kernel may join small sends, and the server would not see the hello in
        // pieces.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            ::send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
        }
        if (finish) ::shutdown(fd, SHUT_WR);
        // Five bytes are one record header. The read waits for all of them or for the close, so a
        // short answer is not mistaken for none.
        char buf[5];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
        ::close(fd);
        return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    // A ClientHello split into one-byte segments is answered with a handshake record.
    EXPECT_EQ(exchange(hello, 1, false).substr(0, 3), std::string("\x16\x03\x03", 3));
    // "garbage" does not begin like a TLS record, "cut off" ends halfway through a real hello, and
    // "record too long" announces 0xffff = 65535 bytes, far more than a record may hold.
    struct Case {
        const char* title;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"garbage", std::string(64, 'Z'), "tls: "},
        {"cut off", hello.substr(0, hello.size() / 2), ": EOF"},
        {"record too long", std::string("\x16\x03\x01\xff\xff", 5) + std::string(32, 'x'), "tls: "},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        // Pieces of 7 bytes do not line up with the 5-byte record header, and ending the sending
        // side is what turns the cut-off hello into an EOF.
        std::string answer = exchange(c.bytes, 7, true);
        EXPECT_TRUE(answer.empty() || answer[0] == '\x15') << c.title;  // nothing, or an alert
        EXPECT_TRUE(WaitFor([&] {
            return capture.Contains("http: TLS handshake error from 127.0.0.1:") &&
                   capture.Contains(c.reason);
        })) << c.title
            << ": " << capture.Text();
    }
    // After all the failed connections the same listener still completes a normal handshake.
    EXPECT_TRUE(Connect(l.Port(), testing::WithName("alpha.pages.example")).ok);
}

// Every handshake is counted once, under how it ended.
TEST(Handshake, CountedByOutcome) {
    using metrics::Handshake;
    Listener l({storedRecord(false)});
    // Reads until the server closes, so the connection has ended on the server's side before the
    // test closes its own.
    auto sendRaw = [&](std::string_view bytes) {
        int fd = testing::ConnectTcp(l.Port());
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buf[512];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    };
    ClientOptions tls12 = testing::WithName("alpha.pages.example");
    // With TLS 1.2 the ticket is part of the handshake, which keeps the resumption simple.
    tls12.minVersion = tls12.maxVersion = TLS1_2_VERSION;
    // Filled by the "full" case and used by "resumed", so those two must stay in this order.
    std::shared_ptr<SSL_SESSION> ticket;
    struct Case {
        const char* title;
        std::function<void()> run;
        Handshake want;
    };
    const std::vector<Case> cases = {
        {"full",
         [&] {
             auto h = Connect(l.Port(), tls12);
             ASSERT_TRUE(h.ok);
             h.Exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "hello a");
             ticket = h.Session();
         },
         Handshake::Full},
        {"resumed",
         [&] {
             ClientOptions with = tls12;
             with.session = ticket.get();
             auto h = Connect(l.Port(), with);
             ASSERT_TRUE(h.ok);
             EXPECT_TRUE(h.resumed);
         },
         Handshake::Resumed},
        {"plain HTTP", [&] { sendRaw("GET / HTTP/1.1\r\nHost: a\r\n\r\n"); }, Handshake::PlainHttp},
        {"bytes that are no TLS", [&] { sendRaw(std::string(64, 'Z')); },
         Handshake::FailedProtocol},
        {"a server name no host can have",
         [&] { EXPECT_FALSE(Connect(l.Port(), testing::WithName("a b.pages.example")).ok); },
         Handshake::FailedProtocol},
        {"closed before a hello", [&] { sendRaw("GET"); }, Handshake::FailedPeer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const metrics::Totals before = metrics::Sum();
        c.run();
        const auto want = static_cast<std::size_t>(c.want);
        // The outcome is counted on the server's thread, possibly after the client is done, so the
        // test waits for it.
        EXPECT_TRUE(WaitFor(
            [&] { return metrics::Sum().handshakes[want] - before.handshakes[want] == 1; }));
        const metrics::Totals after = metrics::Sum();
        // Checked once the expected count has arrived: no other outcome may have moved, so a
        // handshake counted under two headings fails here.
        for (std::size_t i = 0; i < metrics::kHandshakes; ++i) {
            EXPECT_EQ(after.handshakes[i] - before.handshakes[i], i == want ? 1u : 0u)
                << "outcome " << i;
        }
    }
}

TEST(Handshake, EmptyFallbackFailsOnlyThatHandshake) {
    Fixture f({storedRecord(false)});
    // A copy, since the shared fallback is used by other tests. With its certificate text cleared,
    // the TLS form is built again so that it matches.
    CertificateWrapper empty = fallbackRecord();
    empty.Certificate.clear();
    empty.initTlsCertificate();
    // A store of its own, because the fixture's has a working fallback. It still holds a valid
    // record for alpha.
    auto cache = std::make_shared<certificates::CertificatesCache>(
        std::make_shared<const CertificateWrapper>(empty),
        certificates::CertificateMap{
            {"alpha.pages.example",
             std::make_shared<const CertificateWrapper>(storedRecord(false))}},
        [](const std::string&, std::string_view) -> Result<void> { return {}; });
    auto selection = std::make_shared<const CertificateSelection>(
        std::string(kPagesDomain), "certs.json", cache, nullptr, f.peers.Peers());
    auto tls = MakeTlsConfig(selection);
    ASSERT_TRUE(tls);
    HttpsServer server(*tls, helloHandler());
    LogCapture capture;
    const auto noCertificate = static_cast<std::size_t>(metrics::Handshake::FailedCertificate);
    const std::uint64_t before = metrics::Sum().handshakes[noCertificate];
    ClientOptions outside;
    // Outside the pages domain and without an alias, so the choice can only be the empty fallback
    // and the handshake fails.
    outside.serverName = "elsewhere.example.net";
    EXPECT_FALSE(Connect(server.Port(), outside).ok);
    EXPECT_TRUE(WaitFor([&] { return capture.Contains("no certificate assigned"); }))
        << capture.Text();
    EXPECT_TRUE(WaitFor([&] { return metrics::Sum().handshakes[noCertificate] - before == 1; }));
    ClientOptions inside;
    inside.serverName = "alpha.pages.example";
    // The stored record does not depend on the fallback, so this name is served by the same
    // listener as usual.
    EXPECT_TRUE(Connect(server.Port(), inside).ok);
}

}  // namespace
}  // namespace vesk::server
