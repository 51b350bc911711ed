#include "internal/acme/budget.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "internal/log/log.hpp"
#include "internal/metrics/metrics.hpp"

namespace vesk::acme {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A tiny list in the Public Suffix List format: a plain rule, a two-label rule, a wildcard with
// an exception.
constexpr std::string_view kSuffixes =
    "// comment\n"
    "com\n"
    "uk\n"
    "co.uk\n"
    "*.ck\n"
    "!www.ck\n"
    "io\n"
    "github.io  trailing words are ignored\n";

class BudgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::SetSinkForTest([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
        dir_ = std::filesystem::temp_directory_path() /
               ("vesk-budget-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        log::SetSinkForTest({});
        std::filesystem::remove_all(dir_);
    }

    std::shared_ptr<OrderBudget> load(BudgetSettings settings, std::string path = {}) {
        return OrderBudget::Load(
            settings, std::move(path), [this] { return now_.load(); },
            SuffixList::FromText(kSuffixes));
    }

    // Admits and, when `issue`, records the certificate; false when refused.
    static bool order(OrderBudget& budget, const std::string& name, bool issue = true) {
        auto grant = budget.Admit({name});
        if (!grant) return false;
        if (issue) grant->Issued();
        return true;
    }

    std::vector<std::string> warnings() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const std::string& l : lines_) {
            if (l.find("ACME order budget refused") != std::string::npos) out.push_back(l);
        }
        return out;
    }

    std::atomic<OrderBudget::TimePoint> now_{OrderBudget::TimePoint(std::chrono::hours(500000))};
    std::filesystem::path dir_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(SuffixListTest, RegisteredDomains) {
    auto list = SuffixList::FromText(kSuffixes);
    auto none = SuffixList::FromText("");
    struct Case {
        std::string name, withList, withoutList;
    };
    const std::vector<Case> cases = {
        {"alice.pages.example.com", "example.com", "example.com"},
        {"Alice.Pages.Example.COM.", "example.com", "example.com"},
        {"a.b.example.co.uk", "example.co.uk", "co.uk"},
        {"x.y.foo.ck", "y.foo.ck", "foo.ck"},
        {"a.www.ck", "www.ck", "www.ck"},
        {"alice.github.io", "alice.github.io", "github.io"},
        {"deep.alice.github.io", "alice.github.io", "github.io"},
        {"alice.pages.example", "pages.example", "pages.example"},
        {"com", "com", "com"},
        {"co.uk", "co.uk", "co.uk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(list->RegisteredDomain(c.name), c.withList);
        EXPECT_EQ(none->RegisteredDomain(c.name), c.withoutList);
    }
}

TEST(SuffixListTest, DebiansListWhenInstalled) {
    if (!std::filesystem::exists("/usr/share/publicsuffix/public_suffix_list.dat")) {
        GTEST_SKIP() << "the publicsuffix package is not installed";
    }
    auto list = SuffixList::System();
    EXPECT_EQ(list->RegisteredDomain("alice.pages.example.co.uk"), "example.co.uk");
    EXPECT_EQ(list->RegisteredDomain("alice.github.io"), "alice.github.io");
    EXPECT_EQ(list->RegisteredDomain("alice.pages.example.com"), "example.com");
}

// Orders count over a sliding 3 hours, whether or not they end in a certificate.
TEST_F(BudgetTest, OrdersSlideOutOfTheThreeHourWindow) {
    auto budget = load({.ordersPer3h = 5, .newCertsPerWeek = 1000});
    const auto start = now_.load();
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(order(*budget, "n" + std::to_string(i) + ".example.com", false)) << i;
        now_ = now_.load() + 10min;
    }
    EXPECT_FALSE(order(*budget, "late.example.com")) << "new names leave a fifth for renewals";
    now_ = start + 3h + 1s;  // the first order has left the window, the others not
    EXPECT_TRUE(order(*budget, "again.example.com", false));
    EXPECT_FALSE(order(*budget, "more.example.com"));
    now_ = start + 3h + 40min;
    EXPECT_TRUE(order(*budget, "later.example.com", false));
}

// What a scrape reads follows the windows: orders leave after 3 hours, and the busiest
// registered domain counts its orders under way beside its certificates.
TEST_F(BudgetTest, UsedFollowsTheWindowsAndTheBusiestDomain) {
    auto budget = load({.ordersPer3h = 100, .newCertsPerWeek = 50});
    const auto start = now_.load();
    auto used = budget->Used();
    EXPECT_EQ(used.orders, 0u);
    EXPECT_EQ(used.domainCertificates, 0u);
    EXPECT_EQ(used.ordersLimit, 100u);
    EXPECT_EQ(used.domainCertificatesLimit, 50u);

    ASSERT_TRUE(order(*budget, "a.example.com"));
    ASSERT_TRUE(order(*budget, "b.example.com"));
    ASSERT_TRUE(order(*budget, "c.example.co.uk"));
    {
        auto underWay = budget->Admit({"d.example.co.uk"});
        auto another = budget->Admit({"e.example.co.uk"});
        ASSERT_TRUE(underWay && another);
        used = budget->Used();
        EXPECT_EQ(used.orders, 5u);
        EXPECT_EQ(used.domainCertificates, 3u) << "example.co.uk: one certificate, two under way";
        another->Issued();
    }  // the other ended without a certificate: its reservation goes
    used = budget->Used();
    EXPECT_EQ(used.orders, 5u) << "an order counts whether or not it ended in a certificate";
    EXPECT_EQ(used.domainCertificates, 2u);

    now_ = start + 3h + 1s;
    used = budget->Used();
    EXPECT_EQ(used.orders, 0u);
    EXPECT_EQ(used.domainCertificates, 2u) << "certificates stay for the week";
    now_ = start + std::chrono::hours(24 * 7) + 1s;
    EXPECT_EQ(budget->Used().domainCertificates, 0u);
}

// New names may use four fifths of the weekly certificates of a registered domain; renewals
// the rest, and other registered domains have budgets of their own.
TEST_F(BudgetTest, RenewalsGoFirstAndEachRegisteredDomainHasItsOwnCount) {
    auto budget = load({.ordersPer3h = 1000, .newCertsPerWeek = 5});
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(order(*budget, "n" + std::to_string(i) + ".pages.example.com"));
    }
    EXPECT_FALSE(order(*budget, "n4.pages.example.com"));
    EXPECT_TRUE(order(*budget, "site.other.co.uk")) << "another registered domain";
    EXPECT_TRUE(order(*budget, "n0.pages.example.com")) << "a renewal uses the reserve";
    EXPECT_FALSE(order(*budget, "n1.pages.example.com")) << "the full limit holds renewals too";

    // A week later everything has left the window, and n0 is still known as a renewal.
    now_ = now_.load() + std::chrono::days(7) + 1s;
    auto grant = budget->Admit({"n0.pages.example.com"});
    ASSERT_TRUE(grant);
    EXPECT_TRUE(grant->Renewal());
    // After 100 days without a certificate it is a new name again.
    now_ = now_.load() + std::chrono::days(101);
    auto fresh = budget->Admit({"n2.pages.example.com"});
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->Renewal());
}

// Issuances in flight hold their certificate's place: concurrent first visits cannot overrun
// the weekly count, and a failed one gives its place back.
TEST_F(BudgetTest, IssuancesInFlightHoldTheirPlace) {
    auto budget = load({.ordersPer3h = 1000, .newCertsPerWeek = 5});
    std::vector<OrderBudget::Grant> inFlight;
    for (int i = 0; i < 4; ++i) {
        auto g = budget->Admit({"f" + std::to_string(i) + ".example.com"});
        ASSERT_TRUE(g);
        inFlight.push_back(std::move(*g));
    }
    EXPECT_FALSE(order(*budget, "f4.example.com"));
    inFlight.pop_back();  // that issuance failed
    EXPECT_TRUE(order(*budget, "f4.example.com"));
    EXPECT_FALSE(order(*budget, "f5.example.com"));
}

TEST_F(BudgetTest, RefusalsWarnAtMostOnceAMinuteWithTheCounts) {
    auto budget = load({.ordersPer3h = 5, .newCertsPerWeek = 1000});
    const std::uint64_t refusedBefore = metrics::Sum().ordersRefused;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(order(*budget, "n" + std::to_string(i) + ".a.com"));
    EXPECT_EQ(metrics::Sum().ordersRefused, refusedBefore);
    for (int i = 0; i < 10; ++i) {
        auto refused = budget->Admit({"scan" + std::to_string(i) + ".a.com"});
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().message, HasSubstr("the order budget is spent"));
        now_ = now_.load() + 5s;
    }
    auto seen = warnings();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0],
                HasSubstr("ACME order budget refused a certificate for scan0.a.com (new name): 4 "
                          "orders in 3 hours (limit 4), 4 certificates for a.com in a week "
                          "(limit 800); 1 refused since the last warning"));
    now_ = now_.load() + 15s;  // a minute after the first warning
    EXPECT_FALSE(order(*budget, "scan10.a.com"));
    seen = warnings();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_THAT(seen[1], HasSubstr("scan10.a.com (new name)"));
    EXPECT_THAT(seen[1], HasSubstr("; 10 refused since the last warning"));
    // Every refusal counts, warned of or not.
    EXPECT_EQ(metrics::Sum().ordersRefused - refusedBefore, 11u);
}

// The counts are written beside the account and read back by the next run: a restart neither
// resets the budget nor forgets which names are renewals.
TEST_F(BudgetTest, CountsSurviveARestart) {
    const std::string path = OrderBudget::PathBeside((dir_ / "acme.json").string());
    EXPECT_EQ(path, (dir_ / "acme.json.budget.json").string());
    const BudgetSettings settings{.ordersPer3h = 1000, .newCertsPerWeek = 5};
    {
        auto first = load(settings, path);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(order(*first, "n" + std::to_string(i) + ".a.com"));
        ASSERT_TRUE(order(*first, "failed.b.com", false));
        first->Flush();
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // Each run's writes are flushed before the next run reads the file.
    auto orders = load({.ordersPer3h = 7, .newCertsPerWeek = 1000}, path);
    EXPECT_TRUE(order(*orders, "x.b.com", false)) << "5 orders of the 6 new names may use";
    EXPECT_FALSE(order(*orders, "y.b.com"));
    orders->Flush();

    auto second = load(settings, path);
    EXPECT_FALSE(order(*second, "n4.a.com")) << "four new certificates this week already";
    auto renewal = second->Admit({"n1.a.com"});
    ASSERT_TRUE(renewal);
    EXPECT_TRUE(renewal->Renewal());
    second->Flush();  // before the folder goes
}

TEST_F(BudgetTest, ADamagedFileStartsFromNoCountsAndIsReplaced) {
    const std::string path = (dir_ / "acme.json.budget.json").string();
    for (std::string content : {"", "{", "[]", R"({"orders":[1],"certificates":[],"issued":{}})",
                                R"({"orders":["x"],"certificates":{},"issued":{}})"}) {
        SCOPED_TRACE(content);
        std::ofstream(path, std::ios::trunc) << content;
        auto budget = load({.ordersPer3h = 1, .newCertsPerWeek = 1}, path);
        ASSERT_FALSE(lines_.empty());
        EXPECT_THAT(lines_.back(), HasSubstr("Failed to read the ACME order counts from " + path));
        EXPECT_TRUE(order(*budget, "a.example.com"));
        budget->Flush();
        auto reread = load({.ordersPer3h = 1, .newCertsPerWeek = 1}, path);
        EXPECT_FALSE(order(*reread, "b.example.com")) << "the new file holds the new count";
    }
}

// Shared with a cluster: another instance's order counts once however often it arrives, one
// whose instance died under way lets its place go, and the cluster's counts never take back a
// stage this instance's own order has reached.
TEST_F(BudgetTest, SharedOrdersCountOnceAndMoveOnlyForward) {
    using Order = OrderBudget::SharedOrder;
    auto budget = load({.ordersPer3h = 1000, .newCertsPerWeek = 10});
    std::vector<Order> recorded;
    budget->Share([&](const Order& o) { recorded.push_back(o); });
    auto other = [&](const std::string& id, Order::Outcome outcome, std::chrono::minutes ago) {
        return Order{id,    now_.load() - ago, {id + ".a.com"}, {"a.com"},
                     false, outcome,           now_.load()};
    };

    budget->Take(other("x1", Order::Outcome::Pending, 0min));
    budget->Take(other("x1", Order::Outcome::Pending, 0min));
    EXPECT_EQ(budget->Used().orders, 1u);
    EXPECT_EQ(budget->Used().domainCertificates, 1u);
    budget->Take(other("x1", Order::Outcome::Issued, 0min));
    budget->Take(other("x1", Order::Outcome::Failed, 0min));  // an end never undone
    budget->Take(other("x1", Order::Outcome::Issued, 0min));
    EXPECT_EQ(budget->Used().orders, 1u);
    EXPECT_EQ(budget->Used().domainCertificates, 1u);

    // Under way for more than an hour on another instance: that instance is gone.
    budget->Take(other("x2", Order::Outcome::Pending, 61min));
    budget->Take(other("x3", Order::Outcome::Pending, 30min));
    EXPECT_EQ(budget->Used().domainCertificates, 2u);
    now_ = now_.load() + 31min;
    EXPECT_EQ(budget->Used().domainCertificates, 1u);

    // Own orders: recorded as admitted and as ended, and an older copy of the cluster's does
    // not bring an issued one back to under way.
    auto grant = budget->Admit({"mine.a.com"});
    ASSERT_TRUE(grant);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].outcome, Order::Outcome::Pending);
    grant->Issued();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].id, recorded[0].id);
    EXPECT_EQ(recorded[1].outcome, Order::Outcome::Issued);
    budget->Adopt({recorded[0], other("x1", Order::Outcome::Issued, 40min)});
    EXPECT_EQ(budget->Used().orders, 2u);
    EXPECT_EQ(budget->Used().domainCertificates, 2u);
    ASSERT_EQ(budget->Own().size(), 1u);
    EXPECT_EQ(budget->Own()[0].outcome, Order::Outcome::Issued);
    auto renewal = budget->Admit({"mine.a.com"});
    ASSERT_TRUE(renewal);
    EXPECT_TRUE(renewal->Renewal());
}

}  // namespace
}  // namespace vesk::acme
