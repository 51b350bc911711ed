#include "internal/state/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/acme/budget.hpp"
#include "internal/certificates/test_support.hpp"
#include "internal/net/run.hpp"
#include "internal/state/testing/postgres.hpp"

namespace vesk::state {
namespace {

using certificates::CertificatesCache;
using certificates::CertificatesCachePtr;
using certificates::CertificateWrapper;
namespace ct = certificates::testing;
using certificates::ZonedTime;
using testing::Postgres;

// Polls `condition` until it holds or a generous deadline passes; the deadline only keeps a
// broken build from hanging.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = Postgres::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        pg_.emplace();
        char pattern[] = "/tmp/vesk-state-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch_ = pattern;
    }
    void TearDown() override {
        if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
    }

    std::unique_ptr<Connection> open(boost::asio::io_context& io, const std::string& conninfo) {
        auto opened = net::RunToCompletion(
            io, Connection::Open(io.get_executor(), conninfo, std::chrono::seconds(10)));
        EXPECT_TRUE(opened.has_value()) << opened.error().message;
        return opened ? std::move(*opened) : nullptr;
    }

    CertificatesCachePtr makeStore() {
        auto fallback = certificates::MakeFallbackCertificate("pages.example");
        EXPECT_TRUE(fallback.has_value());
        return std::make_shared<CertificatesCache>(std::move(*fallback));
    }

    std::unique_ptr<Cluster> start(CertificatesCachePtr& store, const std::string& file,
                                   std::optional<Sealer> sealer = std::nullopt) {
        auto started = Cluster::Start(
            {.conninfo = pg_->Conninfo(), .sealer = sealer, .certsFile = scratch_ + "/" + file},
            store);
        EXPECT_TRUE(started.has_value()) << started.error().message;
        return started ? std::move(*started) : nullptr;
    }

    // `clients` connections making the tables at the same moment: each one's outcome.
    std::vector<std::string> ensureSchemaAtOnce(int clients) {
        std::vector<std::thread> threads;
        std::vector<std::string> outcomes(clients);
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                boost::asio::io_context io;
                auto conn = net::RunToCompletion(
                    io,
                    Connection::Open(io.get_executor(), pg_->Conninfo(), std::chrono::seconds(10)));
                if (!conn) {
                    outcomes[i] = conn.error().message;
                    return;
                }
                auto made = net::RunToCompletion(io, EnsureSchema(**conn));
                outcomes[i] = made ? "ok" : made.error().message;
            });
        }
        for (auto& t : threads) t.join();
        return outcomes;
    }

    std::optional<Postgres> pg_;
    std::string scratch_;
};

TEST_F(StateTest, SchemaMadeOnceByClientsStartingTogether) {
    for (const auto& o : ensureSchemaAtOnce(6)) EXPECT_EQ(o, "ok");
    EXPECT_EQ(pg_->Admin("SELECT count(*) FROM vesk_schema"), std::vector<std::string>{"1"});
}

TEST_F(StateTest, SchemaNewerThanTheBinaryStopsTheStart) {
    boost::asio::io_context io;
    auto conn = open(io, pg_->Conninfo());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(net::RunToCompletion(io, EnsureSchema(*conn)));
    pg_->Admin("UPDATE vesk_schema SET version = 7");
    auto again = net::RunToCompletion(io, EnsureSchema(*conn));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("version 7, newer than this vesk knows (" +
                                         std::to_string(kSchemaVersion) + ")"),
              std::string::npos)
        << again.error().message;

    CertificatesCachePtr store = makeStore();
    auto started = Cluster::Start({.conninfo = pg_->Conninfo()}, store);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message.starts_with("VESK_STATE_DATABASE: "));
}

TEST_F(StateTest, TablesOfOlderVersionsAreUpgradedByClientsAtOnce) {
    struct Case {
        int version;
        std::vector<std::string> undo;  // what the tables of that version lacked
    };
    const std::vector<Case> cases = {
        {1,
         {"DROP TABLE vesk_challenges", "DROP TABLE vesk_orders",
          "ALTER TABLE vesk_schema DROP COLUMN orders_imported"}},
        {2, {"DROP TABLE vesk_orders", "ALTER TABLE vesk_schema DROP COLUMN orders_imported"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        {
            boost::asio::io_context io;
            auto conn = open(io, pg_->Conninfo());
            ASSERT_TRUE(conn);
            ASSERT_TRUE(net::RunToCompletion(io, EnsureSchema(*conn)));
        }
        for (const std::string& sql : c.undo) pg_->Admin(sql);
        pg_->Admin("UPDATE vesk_schema SET version = " + std::to_string(c.version));

        for (const auto& o : ensureSchemaAtOnce(4)) EXPECT_EQ(o, "ok");
        EXPECT_EQ(pg_->Admin("SELECT version FROM vesk_schema"),
                  std::vector<std::string>{std::to_string(kSchemaVersion)});
        EXPECT_EQ(pg_->Admin("SELECT count(*) FROM vesk_challenges"),
                  std::vector<std::string>{"0"});
        EXPECT_EQ(pg_->Admin("SELECT count(*) FROM vesk_orders"), std::vector<std::string>{"0"});
        EXPECT_EQ(pg_->Admin("SELECT orders_imported FROM vesk_schema"),
                  std::vector<std::string>{"f"});
    }
}

TEST_F(StateTest, OpenFailuresAreToldApartAndNeverShowThePassword) {
    struct Case {
        std::string name;
        std::string conninfo;
        OpenFailure failure;
        std::string hidden;  // must not appear in the message
    };
    const std::string dir = pg_->Dir();
    const std::vector<Case> cases = {
        {"malformed", "host=" + dir + " password=Hunter2-Secret bogus", OpenFailure::Malformed,
         "Hunter2-Secret"},
        {"malformed uri", "postgresql://vesk:Hunter2-Secret@[::1/postgres", OpenFailure::Malformed,
         "Hunter2-Secret"},
        {"wrong password", pg_->Conninfo("Hunter2-Secret"), OpenFailure::Refused, "Hunter2-Secret"},
        {"unknown database", pg_->Conninfo() + " dbname=nope", OpenFailure::Refused,
         testing::kPassword},
        {"no server", "host=" + dir + " port=1 user=vesk password=Hunter2-Secret",
         OpenFailure::Unreachable, "Hunter2-Secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        auto opened = net::RunToCompletion(
            io, Connection::Open(io.get_executor(), c.conninfo, std::chrono::seconds(10)));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().failure, c.failure) << opened.error().message;
        EXPECT_FALSE(opened.error().message.empty());
        EXPECT_EQ(opened.error().message.find(c.hidden), std::string::npos)
            << opened.error().message;
    }
}

TEST_F(StateTest, RecordStoredByOneInstanceReachesTheOther) {
    CertificatesCachePtr a = makeStore(), b = makeStore();
    auto clusterA = start(a, "a.json");
    auto clusterB = start(b, "b.json");
    ASSERT_TRUE(clusterA && clusterB);
    // Both took the one fallback of the cluster.
    EXPECT_EQ(a->FallbackCertificate->Certificate, b->FallbackCertificate->Certificate);

    CertificateWrapper record = ct::makeRecord("one.example");
    a->AddCert(record, scratch_ + "/a.json");
    ASSERT_TRUE(eventually([&] { return b->Lookup("one.example") != nullptr; }));
    ct::expectSameRecord(*b->Lookup("one.example"), record);
    EXPECT_FALSE(b->Lookup("one.example")->TlsCertificate->Empty());
    // And B's snapshot file holds it.
    ASSERT_TRUE(eventually([&] {
        return ct::readFile(scratch_ + "/b.json").find("one.example") != std::string::npos;
    }));

    // A stop waits for what was stored before it.
    a->AddCert(ct::makeRecord("two.example"), scratch_ + "/a.json");
    clusterA->Flush(std::chrono::seconds(30));
    EXPECT_EQ(pg_->Admin("SELECT name FROM vesk_certificates WHERE name = 'two.example'"),
              std::vector<std::string>{"two.example"});
}

TEST_F(StateTest, OlderRecordNeverReplacesANewerOne) {
    CertificatesCachePtr a = makeStore(), b = makeStore();
    auto clusterA = start(a, "a.json");
    auto clusterB = start(b, "b.json");
    ASSERT_TRUE(clusterA && clusterB);

    CertificateWrapper newer = ct::makeRecord("renewed.example");
    CertificateWrapper older = newer;
    older.NotAfter = newer.NotAfter.Add(-std::chrono::hours(48));
    older.CertificateUrl = "https://ca.example/cert/stale";

    b->AddCert(newer, scratch_ + "/b.json");
    ASSERT_TRUE(eventually([&] { return a->Lookup("renewed.example") != nullptr; }));
    // A stale copy stored on A afterwards: the database keeps the renewal, and A takes it back.
    a->AddCert(older, scratch_ + "/a.json");
    ASSERT_TRUE(eventually([&] {
        auto r = a->Lookup("renewed.example");
        return r && r->CertificateUrl == newer.CertificateUrl;
    }));
    EXPECT_EQ(pg_->Admin("SELECT certificate_url FROM vesk_certificates WHERE name = "
                         "'renewed.example'"),
              std::vector<std::string>{newer.CertificateUrl});
    EXPECT_EQ(b->Lookup("renewed.example")->CertificateUrl, newer.CertificateUrl);
}

TEST_F(StateTest, LocalRecordsImportedOnceIntoAnEmptyDatabase) {
    CertificatesCachePtr first = makeStore();
    first->AddCertAndWait(ct::makeRecord("old.example"), scratch_ + "/first.json");
    const std::string fallback = first->FallbackCertificate->Certificate;
    auto clusterFirst = start(first, "first.json");
    ASSERT_TRUE(clusterFirst);
    EXPECT_EQ(pg_->Admin("SELECT name FROM vesk_certificates ORDER BY name"),
              (std::vector<std::string>{"", "old.example"}));

    // A second instance with files of its own: it takes the cluster's fallback and records,
    // and the database keeps what the first one imported.
    CertificatesCachePtr second = makeStore();
    auto clusterSecond = start(second, "second.json");
    ASSERT_TRUE(clusterSecond);
    EXPECT_EQ(second->FallbackCertificate->Certificate, fallback);
    ASSERT_NE(second->Lookup("old.example"), nullptr);
    EXPECT_EQ(pg_->Admin("SELECT count(*) FROM vesk_certificates"), std::vector<std::string>{"2"});
    EXPECT_NE(ct::readFile(scratch_ + "/second.json").find("old.example"), std::string::npos);
}

TEST_F(StateTest, DatabaseDownThenBackKeepsEveryRecord) {
    CertificatesCachePtr a = makeStore(), b = makeStore();
    auto clusterA = start(a, "a.json");
    auto clusterB = start(b, "b.json");
    ASSERT_TRUE(clusterA && clusterB);
    a->AddCert(ct::makeRecord("before.example"), scratch_ + "/a.json");
    ASSERT_TRUE(eventually([&] { return b->Lookup("before.example") != nullptr; }));

    pg_->Stop();
    ASSERT_TRUE(eventually([&] { return !clusterA->Connected() && !clusterB->Connected(); }));
    // Served from memory meanwhile, and stored while the database is away.
    EXPECT_NE(a->Lookup("before.example"), nullptr);
    a->AddCert(ct::makeRecord("during.example"), scratch_ + "/a.json");

    pg_->Start();
    ASSERT_TRUE(eventually([&] { return b->Lookup("during.example") != nullptr; }));
    EXPECT_EQ(pg_->Admin("SELECT name FROM vesk_certificates WHERE name <> '' ORDER BY name"),
              (std::vector<std::string>{"before.example", "during.example"}));
}

TEST_F(StateTest, StartsWithoutTheDatabaseAndCatchesUp) {
    pg_->Stop();
    CertificatesCachePtr a = makeStore();
    a->AddCertAndWait(ct::makeRecord("local.example"), scratch_ + "/a.json");
    auto clusterA = start(a, "a.json");
    ASSERT_TRUE(clusterA);
    EXPECT_FALSE(clusterA->Connected());
    EXPECT_NE(a->Lookup("local.example"), nullptr);
    pg_->Start();
    ASSERT_TRUE(eventually([&] { return clusterA->Connected(); }));
    EXPECT_EQ(pg_->Admin("SELECT name FROM vesk_certificates WHERE name <> ''"),
              std::vector<std::string>{"local.example"});
}

TEST_F(StateTest, MarksAreClusterWideAndGoWithTheirConnection) {
    // Outlives the clusters, whose thread completes the takes on it.
    boost::asio::io_context io;
    CertificatesCachePtr a = makeStore(), b = makeStore();
    auto clusterA = start(a, "a.json");
    auto clusterB = start(b, "b.json");
    ASSERT_TRUE(clusterA && clusterB);
    auto take = [&](Cluster& c, const std::string& name) {
        return net::RunToCompletion(io, c.TakeMark(name));
    };

    // Held by A: B may not order the name, other names are free.
    auto releaseA = take(*clusterA, "held.example");
    ASSERT_TRUE(releaseA);
    EXPECT_FALSE(take(*clusterB, "held.example"));
    auto other = take(*clusterB, "other.example");
    ASSERT_TRUE(other);
    other();

    // A stores the record, then lets the mark go: whoever takes it next has the record.
    a->AddCert(ct::makeRecord("held.example"), scratch_ + "/a.json");
    releaseA();
    std::function<void()> releaseB;
    ASSERT_TRUE(eventually([&] { return bool(releaseB = take(*clusterB, "held.example")); }));
    EXPECT_NE(b->Lookup("held.example"), nullptr);

    // B's connection dies with the mark held: the database lets it go.
    pg_->Admin(
        "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND granted");
    std::function<void()> again;
    ASSERT_TRUE(eventually([&] { return bool(again = take(*clusterA, "held.example")); }));
    // A release from before B lost its connection touches nothing of the next one: A keeps it.
    releaseB();
    EXPECT_FALSE(take(*clusterB, "held.example"));
    // And B, connected again, takes marks once A lets go.
    again();
    ASSERT_TRUE(eventually([&] { return bool(take(*clusterB, "held.example")); }));
}

TEST_F(StateTest, NoMarkWhileTheDatabaseIsAway) {
    boost::asio::io_context io;  // outlives the cluster, whose thread completes the takes on it
    CertificatesCachePtr a = makeStore();
    auto clusterA = start(a, "a.json");
    ASSERT_TRUE(clusterA);
    pg_->Stop();
    ASSERT_TRUE(eventually([&] { return !clusterA->Connected(); }));
    EXPECT_FALSE(net::RunToCompletion(io, clusterA->TakeMark("new.example")));
    pg_->Start();
    ASSERT_TRUE(eventually([&] { return clusterA->Connected(); }));
    EXPECT_TRUE(net::RunToCompletion(io, clusterA->TakeMark("new.example")));
}

TEST_F(StateTest, OneAccountForInstancesStartingTogether) {
    constexpr int kInstances = 4;
    std::atomic<int> registered{0};
    std::vector<CertificatesCachePtr> stores;
    for (int i = 0; i < kInstances; ++i) stores.push_back(makeStore());
    std::vector<std::unique_ptr<Cluster>> clusters(kInstances);
    std::vector<std::thread> starts;
    for (int i = 0; i < kInstances; ++i) {
        starts.emplace_back([&, i] {
            const std::string file = scratch_ + "/acme-" + std::to_string(i) + ".json";
            auto started = Cluster::Start(
                {.conninfo = pg_->Conninfo(),
                 .certsFile = scratch_ + "/certs-" + std::to_string(i) + ".json",
                 .accountFile = file,
                 .makeAccount = [&, i, file]() -> Result<void> {
                     ++registered;
                     return files::WriteFileAtomic(file, "account of " + std::to_string(i));
                 }},
                stores[i]);
            if (started) clusters[i] = std::move(*started);
        });
    }
    for (auto& t : starts) t.join();
    EXPECT_EQ(registered.load(), 1);
    const std::string account = ct::readFile(scratch_ + "/acme-0.json");
    EXPECT_TRUE(account.starts_with("account of ")) << account;
    for (int i = 0; i < kInstances; ++i) {
        EXPECT_TRUE(clusters[i]) << i;
        EXPECT_EQ(ct::readFile(scratch_ + "/acme-" + std::to_string(i) + ".json"), account);
    }
}

TEST_F(StateTest, TicketKeysAreOneSetRotatedByOneInstance) {
    struct Installed {
        std::mutex lock;
        std::string current, previous;
        int installs = 0;
        std::pair<std::string, std::string> get() {
            std::lock_guard held(lock);
            return {current, previous};
        }
    };
    Installed seen[2];
    std::vector<CertificatesCachePtr> stores = {makeStore(), makeStore()};
    std::vector<std::unique_ptr<Cluster>> clusters;
    for (int i = 0; i < 2; ++i) {
        auto started =
            Cluster::Start({.conninfo = pg_->Conninfo(),
                            .certsFile = scratch_ + "/c" + std::to_string(i) + ".json",
                            .installTicketKeys =
                                [&, i](const std::string& current, const std::string& previous) {
                                    std::lock_guard held(seen[i].lock);
                                    EXPECT_EQ(current.size(), Cluster::kTicketKeySize);
                                    seen[i].current = current;
                                    seen[i].previous = previous;
                                    ++seen[i].installs;
                                },
                            .ticketCheckEvery = std::chrono::milliseconds(20)},
                           stores[i]);
        ASSERT_TRUE(started) << started.error().message;
        clusters.push_back(std::move(*started));
    }
    ASSERT_TRUE(
        eventually([&] { return !seen[0].get().first.empty() && seen[0].get() == seen[1].get(); }));
    const std::string first = seen[0].get().first;
    EXPECT_EQ(seen[0].get().second, "");
    EXPECT_EQ(pg_->Admin("SELECT count(*) FROM vesk_ticket_keys"), std::vector<std::string>{"1"});

    // Due: one of them rotates, and both then have the new key with the old one behind it.
    pg_->Admin("UPDATE vesk_ticket_keys SET rotate_at = now() - interval '1 second'");
    ASSERT_TRUE(eventually([&] {
        auto a = seen[0].get();
        return a.second == first && a == seen[1].get();
    }));
    EXPECT_NE(seen[0].get().first, first);
    // Not due again for a day: no further rotation however often they look.
    auto rotateAt =
        pg_->Admin("SELECT rotate_at > now() + interval '23 hours' FROM vesk_ticket_keys");
    EXPECT_EQ(rotateAt, std::vector<std::string>{"t"});
}

TEST(SealerTest, OpensOnlyWithItsKeyAndContext) {
    auto key = Sealer::FromKey(std::string(32, 'k'));
    auto other = Sealer::FromKey(std::string(32, 'o'));
    ASSERT_TRUE(key && other);
    const std::string plain = "-----BEGIN PRIVATE KEY-----\nsecret\n";
    const std::string sealed = key->Seal(plain, "a.example");
    EXPECT_TRUE(Sealer::IsSealed(sealed));
    EXPECT_EQ(sealed.find("secret"), std::string::npos);
    EXPECT_EQ(key->Open(sealed, "a.example").value_or(""), plain);
    // A fresh nonce each time.
    EXPECT_NE(key->Seal(plain, "a.example"), sealed);

    std::string flipped = sealed;
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
    struct Case {
        std::string name;
        const Sealer& sealer;
        std::string text;
        std::string context;
    };
    const std::vector<Case> refused = {
        {"other key", *other, sealed, "a.example"},
        {"other record", *key, sealed, "b.example"},
        {"changed byte", *key, flipped, "a.example"},
        {"cut short", *key, sealed.substr(0, 20), "a.example"},
        {"not sealed", *key, plain, "a.example"},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(c.sealer.Open(c.text, c.context)) << c.name;
    }
    EXPECT_FALSE(Sealer::FromKey(std::string(31, 'k')));
}

TEST_F(StateTest, SealedKeysLeaveNoKeyInADump) {
    const std::string keyFile = scratch_ + "/key";
    files::WriteFileAtomic(keyFile, std::string(32, '\x5a'));
    ::chmod(keyFile.c_str(), 0644);
    EXPECT_FALSE(Sealer::FromFile(keyFile)) << "a key others may read is refused";
    ::chmod(keyFile.c_str(), 0600);
    auto sealer = Sealer::FromFile(keyFile);
    ASSERT_TRUE(sealer) << sealer.error().message;

    CertificatesCachePtr a = makeStore(), b = makeStore(), unkeyed = makeStore();
    auto clusterA = start(a, "a.json", *sealer);
    auto clusterB = start(b, "b.json", *sealer);
    ASSERT_TRUE(clusterA && clusterB);
    CertificateWrapper record = ct::makeRecord("sealed.example", ct::rsaKey());
    a->AddCert(record, scratch_ + "/a.json");
    ASSERT_TRUE(eventually([&] { return b->Lookup("sealed.example") != nullptr; }));
    EXPECT_EQ(b->Lookup("sealed.example")->PrivateKeyEncoded, record.PrivateKeyEncoded);

    const std::string dump = pg_->Dump();
    ASSERT_NE(dump.find("sealed.example"), std::string::npos);
    const std::string keyPem = *pki::DecodeBase64(record.PrivateKeyEncoded);
    const std::string keyBody = keyPem.substr(keyPem.find('\n') + 1, 64);
    for (const std::string& secret :
         {record.PrivateKeyEncoded.substr(0, 64), keyBody,
          pki::DecodeBase64(a->FallbackCertificate->PrivateKeyEncoded)->substr(40, 64)}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }

    // An instance without the key cannot open the records and serves none of them.
    auto clusterUnkeyed = start(unkeyed, "unkeyed.json");
    ASSERT_TRUE(clusterUnkeyed);
    EXPECT_EQ(unkeyed->Lookup("sealed.example"), nullptr);
}

TEST_F(StateTest, ChallengePublishedByOneInstanceIsFoundByEveryOther) {
    boost::asio::io_context io;  // outlives the clusters, whose thread completes the calls on it
    CertificatesCachePtr a = makeStore(), b = makeStore();
    auto clusterA = start(a, "a.json");
    auto clusterB = start(b, "b.json");
    ASSERT_TRUE(clusterA && clusterB);
    using Found = std::vector<std::pair<std::string, std::string>>;
    // A limit that only a database that does not answer reaches, however busy the machine;
    // the short one where the test makes it not answer.
    using std::chrono::milliseconds;
    const milliseconds answers(60'000), shortly(200);
    auto find = [&](Cluster& c, const std::string& token, milliseconds within) {
        Found found;
        for (auto& ch : net::RunToCompletion(io, c.FindChallenges(token, within))) {
            found.emplace_back(ch.domain, ch.keyAuth);
        }
        return found;
    };
    auto publish = [&](Cluster& c, const std::string& domain, const std::string& token) {
        return net::RunToCompletion(io, c.PublishChallenge(domain, token, token + ".key"));
    };

    // Found at once: the validation may reach B the moment A's publication has completed.
    ASSERT_TRUE(publish(*clusterA, "one.example", "tok-1"));
    ASSERT_TRUE(publish(*clusterA, "two.example", "tok-1"));
    EXPECT_EQ(find(*clusterB, "tok-1", answers),
              (Found{{"one.example", "tok-1.key"}, {"two.example", "tok-1.key"}}));
    EXPECT_EQ(find(*clusterB, "tok-2", answers), Found{});
    net::RunToCompletion(io, clusterA->WithdrawChallenge("one.example", "tok-1"));
    EXPECT_EQ(find(*clusterB, "tok-1", answers), (Found{{"two.example", "tok-1.key"}}));

    // An entry nobody removed is let go by its age, and swept by the next publication.
    pg_->Admin("UPDATE vesk_challenges SET created_at = now() - interval '2 hours'");
    EXPECT_EQ(find(*clusterA, "tok-1", answers), Found{});
    ASSERT_TRUE(publish(*clusterB, "three.example", "tok-3"));
    EXPECT_EQ(pg_->Admin("SELECT token FROM vesk_challenges"), std::vector<std::string>{"tok-3"});

    // A database that does not answer within the limit: nothing found, and the next lookup,
    // once it answers again, finds what is there.
    auto locker = open(io, pg_->Conninfo());
    ASSERT_TRUE(locker);
    ASSERT_TRUE(net::RunToCompletion(
        io, locker->Execute("BEGIN; LOCK TABLE vesk_challenges IN ACCESS EXCLUSIVE MODE")));
    EXPECT_EQ(find(*clusterA, "tok-3", shortly), Found{});
    ASSERT_TRUE(net::RunToCompletion(io, locker->Execute("ROLLBACK")));
    ASSERT_TRUE(eventually([&] { return find(*clusterA, "tok-3", answers).size() == 1; }));

    // Away: a publication fails, so the issuance does not ask for a validation it would lose.
    pg_->Stop();
    ASSERT_TRUE(eventually([&] { return !clusterA->Connected(); }));
    EXPECT_FALSE(publish(*clusterA, "four.example", "tok-4"));
    EXPECT_EQ(find(*clusterA, "tok-3", shortly), Found{});
}

// The budget of the cluster's account: each instance admits against every instance's orders,
// the first instance's file is the cluster's start, and an end met while the database is away
// is written once it is back.
TEST_F(StateTest, OrderBudgetIsCountedForTheWholeCluster) {
    using acme::OrderBudget;
    // New names may use 4 of the 5 certificates a week for example.com; renewals all 5.
    const acme::BudgetSettings settings{.ordersPer3h = 1000, .newCertsPerWeek = 5};
    const auto suffixes = acme::SuffixList::FromText("com\n");
    auto load = [&](const std::string& file) {
        return OrderBudget::Load(settings, scratch_ + "/" + file, std::chrono::system_clock::now,
                                 suffixes);
    };
    auto order = [](OrderBudget& budget, const std::string& name) {
        auto grant = budget.Admit({name});
        if (!grant) return false;
        grant->Issued();
        return true;
    };
    // Each instance counted two certificates alone before the cluster.
    for (const std::string file : {"a.budget", "b.budget"}) {
        auto alone = load(file);
        ASSERT_TRUE(order(*alone, file.substr(0, 1) + "1.example.com"));
        ASSERT_TRUE(order(*alone, file.substr(0, 1) + "2.example.com"));
        alone->Flush();
    }

    CertificatesCachePtr storeA = makeStore(), storeB = makeStore();
    auto startWith = [&](CertificatesCachePtr& store, const std::string& file,
                         std::shared_ptr<OrderBudget> budget) {
        auto started = Cluster::Start({.conninfo = pg_->Conninfo(),
                                       .certsFile = scratch_ + "/" + file,
                                       .budget = std::move(budget)},
                                      store);
        EXPECT_TRUE(started.has_value()) << started.error().message;
        return started ? std::move(*started) : nullptr;
    };
    auto budgetA = load("a.budget");
    auto clusterA = startWith(storeA, "a.json", budgetA);
    auto budgetB = load("b.budget");
    auto clusterB = startWith(storeB, "b.json", budgetB);
    ASSERT_TRUE(clusterA && clusterB);
    // A's counts are the cluster's; B's own file was not imported.
    for (auto* budget : {budgetA.get(), budgetB.get()}) {
        EXPECT_EQ(budget->Used().domainCertificates, 2u);
        EXPECT_EQ(budget->Used().orders, 2u);
    }

    // An order under way on A holds its place on B too, and its certificate then counts there.
    auto admitted = budgetA->Admit({"c.example.com"});
    ASSERT_TRUE(admitted);
    std::optional<OrderBudget::Grant> grant(std::move(*admitted));
    ASSERT_TRUE(eventually([&] { return budgetB->Used().orders == 3; }));
    EXPECT_EQ(budgetB->Used().domainCertificates, 3u);
    grant->Issued();
    grant.reset();
    ASSERT_TRUE(eventually([&] {
        return pg_->Admin("SELECT outcome FROM vesk_orders WHERE names = 'c.example.com'") ==
               std::vector<std::string>{"issued"};
    }));

    // One more on B spends what new names may use, for both.
    ASSERT_TRUE(order(*budgetB, "d.example.com"));
    ASSERT_TRUE(eventually([&] { return budgetA->Used().domainCertificates == 4; }));
    EXPECT_FALSE(order(*budgetA, "e.example.com"));
    EXPECT_FALSE(order(*budgetB, "f.example.com"));
    // B knows A's certificate: its renewal goes first and may use the rest.
    auto renewal = budgetB->Admit({"c.example.com"});
    ASSERT_TRUE(renewal);
    EXPECT_TRUE(renewal->Renewal());

    // Ended while the database is away: written, and counted by A, once it is back.
    pg_->Stop();
    ASSERT_TRUE(eventually([&] { return !clusterA->Connected() && !clusterB->Connected(); }));
    renewal->Issued();
    pg_->Start();
    ASSERT_TRUE(eventually([&] {
        return pg_->Admin(
                   "SELECT count(*) FROM vesk_orders WHERE outcome = 'issued' AND "
                   "names = 'c.example.com'") == std::vector<std::string>{"2"};
    }));
    ASSERT_TRUE(eventually([&] { return budgetA->Used().domainCertificates == 5; }));

    // A restarted does not import its file again: the counts stay the cluster's.
    const auto rows = pg_->Admin("SELECT count(*) FROM vesk_orders");
    clusterA.reset();
    budgetA = load("a.budget");
    clusterA = startWith(storeA, "a.json", budgetA);
    ASSERT_TRUE(clusterA);
    EXPECT_EQ(pg_->Admin("SELECT count(*) FROM vesk_orders"), rows);
    EXPECT_EQ(budgetA->Used().domainCertificates, 5u);
    EXPECT_EQ(budgetA->Used().orders, 5u);
}

// A database that keeps the connection but stops answering (its server processes stopped):
// publishing a challenge fails within the back-end's limit, so the issuance fails as for a
// database away, and withdrawing one gives up; both carry on once it answers again.
TEST_F(StateTest, ChallengesGiveUpOnADatabaseThatStopsAnswering) {
    boost::asio::io_context io;  // outlives the cluster, whose thread completes the calls on it
    CertificatesCachePtr a = makeStore();
    auto started = Cluster::Start({.conninfo = pg_->Conninfo() + " application_name=vesk-stalled",
                                   .certsFile = scratch_ + "/a.json"},
                                  a);
    ASSERT_TRUE(started) << started.error().message;
    auto cluster = std::move(*started);
    auto publish = [&](const std::string& domain, const std::string& token) {
        return net::RunToCompletion(io, cluster->PublishChallenge(domain, token, token + ".key"));
    };
    ASSERT_TRUE(publish("one.example", "tok-1"));

    const auto pids =
        pg_->Admin("SELECT pid FROM pg_stat_activity WHERE application_name = 'vesk-stalled'");
    ASSERT_EQ(pids.size(), 3u);
    auto signal = [&](int sig) {
        for (const std::string& pid : pids) ::kill(std::stoi(pid), sig);
    };
    struct Resume {
        std::function<void(int)> signal;
        ~Resume() { signal(SIGCONT); }
    } resume{signal};
    signal(SIGSTOP);

    auto published = publish("two.example", "tok-2");
    ASSERT_FALSE(published);
    EXPECT_NE(published.error().message.find("did not answer within"), std::string::npos)
        << published.error().message;
    net::RunToCompletion(io, cluster->WithdrawChallenge("one.example", "tok-1"));
    EXPECT_TRUE(cluster->Connected()) << "the connection itself stays";

    signal(SIGCONT);
    ASSERT_TRUE(eventually([&] { return publish("three.example", "tok-3").has_value(); }));
    auto found =
        net::RunToCompletion(io, cluster->FindChallenges("tok-3", std::chrono::minutes(1)));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].keyAuth, "tok-3.key");
}

}  // namespace
}  // namespace vesk::state
