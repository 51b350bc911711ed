/*
 * Runs the gate against a fake Gitea and a fake clock on one event loop, without threads or
 * network. Fixture ties them together: Ask spawns one question and runs the loop until it is
 * answered, Advance moves the clock that decides how long answers are kept. The fake counts its
 * calls, which shows whether an answer came from Gitea or was kept, and can fail or hold each
 * call. The limit on waiting runs on real time, which Advance does not touch, so the slow case
 * uses a limit of 1 ms.
 */
#include "internal/gate/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>
#include <set>

#include "internal/log/log.hpp"
#include "internal/log/testing/log_capture.hpp"

namespace vesk::gate {
namespace {

using log::testing::LogCapture;
using namespace std::chrono_literals;

// Gitea as the gate sees it: owners it knows, aliases a repository serves, and whether it is
// down (every call fails) or slow (every call waits until released).
struct FakeGitea {
    std::set<std::string> owners{"alice", "team"};  // a user and an organisation
    std::map<std::string, std::string> served{{"alice.pages.example", "alice"}};  // cname, owner
    bool down = false;
    bool slow = false;
    int calls = 0;
    // Timers of the calls now waiting; they belong to the fixture's loop, so a test that makes
    // Gitea slow calls Release before it ends.
    std::vector<std::shared_ptr<asio::steady_timer>> held;

    asio::awaitable<void> maybeWait() {
        if (!slow) co_return;
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        held.push_back(timer);
        // The timer has no reachable expiry, so only cancel ends the wait; as_tuple hands the
        // cancellation back as a value instead of throwing it into the peer.
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    void Release() {
        slow = false;
        // cancel only queues the resumption: the held calls go on when the loop runs next.
        for (auto& t : held) t->cancel();
        held.clear();
    }

    Peers peers() {
        return {[this](std::string owner) -> asio::awaitable<Result<bool>> {
                    ++calls;
                    co_await maybeWait();
                    // `down` and the tables are read after the wait, so a held call answers from
                    // their state when it resumes.
                    if (down)
                        co_return Fail("Get \"http://gitea/api/v1/users\": connection refused");
                    co_return owners.contains(owner);
                },
                [this](std::string owner, std::string cname) -> asio::awaitable<Result<void>> {
                    ++calls;
                    co_await maybeWait();
                    if (down) co_return Fail("connection refused");
                    auto it = served.find(cname);
                    if (it == served.end() || it->second != owner) co_return Fail("CNAME mismatch");
                    co_return Result<void>();
                }};
    }
};

struct Fixture {
    // Declared first and the loop last, so on destruction the loop drops leftover coroutines while
    // the gate, clock and fake they refer to still exist.
    FakeGitea gitea;
    std::atomic<cache::Clock::rep> clock{cache::Clock::now().time_since_epoch().count()};
    std::shared_ptr<Gate> gate;
    asio::io_context io;

    explicit Fixture(std::chrono::nanoseconds answerWithin = 10s) {
        gate = Gate::Make(
            {.pagesDomain = "pages.example",
             .answerWithin = answerWithin,
             .now =
                 [this] { return cache::Clock::time_point(cache::Clock::duration(clock.load())); }},
            gitea.peers());
    }
    void Advance(std::chrono::nanoseconds by) {
        clock += std::chrono::duration_cast<cache::Clock::duration>(by).count();
    }
    // Runs the question until it is answered (a slow Gitea's calls may still wait).
    bool Ask(const std::string& name, const std::string& canonical = "") {
        std::optional<bool> answer;
        asio::co_spawn(io, gate->MayOrder(name, canonical),
                       [&](std::exception_ptr, bool a) { answer = a; });
        // A loop that ran out of work stays stopped until restarted; without this a second Ask on
        // the fixture could run nothing and give false.
        io.restart();
        // Runs handler by handler to stop at the answer; run() would go on until a slow call's
        // timer ended, which only Release does.
        while (!answer && io.run_one() > 0) {
        }
        return answer.value_or(false);
    }
};

TEST(Gate, OrdersOnlyForNamesThatWouldServeASite) {
    struct Case {
        const char* title;
        std::string name;
        std::string canonical;
        bool down;
        bool ordered;
        // Calls expected after the first question; zero where the text of the name decides.
        int calls;
        std::string logged;  // debug; empty: nothing
    };
    const std::vector<Case> cases = {
        {"existing user", "alice.pages.example", "", false, true, 1, ""},
        {"existing organisation", "team.pages.example", "", false, true, 1, ""},
        {"deeper name of a user", "www.alice.pages.example", "", false, false, 1,
         "Not ordering a certificate for www.alice.pages.example: Gitea knows no user or "
         "organisation www"},
        {"unknown owner", "nobody.pages.example", "", false, false, 1,
         "Not ordering a certificate for nobody.pages.example: Gitea knows no user or "
         "organisation nobody"},
        {"suffix without a label boundary", "xpages.example", "", false, false, 0,
         "Not ordering a certificate for xpages.example: it is not under pages.example"},
        {"longer label under another domain", "alice.evilpages.example", "", false, false, 0,
         "Not ordering a certificate for alice.evilpages.example: it is not under "
         "pages.example"},
        {"empty first label", ".pages.example", "", false, false, 0,
         "Not ordering a certificate for .pages.example: it names no owner"},
        {"the pages domain itself, owner pages unknown", "pages.example", "", false, false, 1,
         "Not ordering a certificate for pages.example: Gitea knows no user or organisation "
         "pages"},
        {"alias with its CNAME file", "blog.example.net", "alice.pages.example", false, true, 1,
         ""},
        {"alias without a matching CNAME file", "www.example.org", "bob.pages.example", false,
         false, 1,
         "Not ordering a certificate for www.example.org: no repository of bob serves it as "
         "bob.pages.example: CNAME mismatch"},
        {"Gitea down", "alice.pages.example", "", true, false, 1,
         "Not ordering a certificate for alice.pages.example: Gitea did not answer: Get "
         "\"http://gitea/api/v1/users\": connection refused"},
    };
    // Refusals are logged at debug, so a higher level would leave the capture empty.
    log::SetLevel(log::Level::Debug);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // A new gate for each case, since an answer kept from one would decide the next: both
        // "existing user" and "Gitea down" ask about alice.
        Fixture f;
        f.gitea.down = c.down;
        LogCapture logs;
        EXPECT_EQ(f.Ask(c.name, c.canonical), c.ordered);
        EXPECT_EQ(f.gitea.calls, c.calls);
        if (c.logged.empty()) {
            EXPECT_EQ(logs.Lines().size(), 0u) << logs.Text();
        } else {
            EXPECT_TRUE(logs.Logged("debug", c.logged)) << logs.Text();
            EXPECT_EQ(logs.Lines().size(), 1u) << logs.Text();
        }
        // The answer is kept: the next handshake asks nobody and logs nothing.
        LogCapture again;
        EXPECT_EQ(f.Ask(c.name, c.canonical), c.ordered);
        EXPECT_EQ(f.gitea.calls, c.calls);
        EXPECT_EQ(again.Lines().size(), 0u) << again.Text();
    }
}

TEST(Gate, AnswersAreKeptForTheirLifetimes) {
    struct Case {
        const char* title;
        std::string name;
        bool down;
        std::chrono::nanoseconds keptFor;
    };
    for (const Case& c : {Case{"served", "alice.pages.example", false, 1h},
                          Case{"refused", "nobody.pages.example", false, 10min},
                          Case{"unanswered", "alice.pages.example", true, 1min}}) {
        SCOPED_TRACE(c.title);
        Fixture f;
        f.gitea.down = c.down;
        bool first = f.Ask(c.name);
        // For the served case: at 59 min 59 s the answer still holds, and 2 s later, at 1 h 1 s,
        // it is past `until` and Gitea is asked again.
        f.Advance(c.keptFor - 1s);
        EXPECT_EQ(f.Ask(c.name), first);
        EXPECT_EQ(f.gitea.calls, 1);
        f.Advance(2s);
        f.gitea.down = false;
        f.Ask(c.name);
        EXPECT_EQ(f.gitea.calls, 2);
    }
}

TEST(Gate, ConcurrentQuestionsMakeOneCall) {
    Fixture f;
    f.gitea.slow = true;
    constexpr int kHandshakes = 20;
    int answered = 0;
    int ordered = 0;
    for (int i = 0; i < kHandshakes; ++i) {
        asio::co_spawn(f.io, f.gate->MayOrder("alice.pages.example", ""),
                       [&](std::exception_ptr, bool a) {
                           ++answered;
                           ordered += a;
                       });
    }
    while (f.gitea.held.empty() && f.io.run_one() > 0) {
    }
    // poll runs what is ready without waiting; run() would sit until the 10 s limit refused them
    // all.
    f.io.poll();  // every question has reached the gate
    EXPECT_EQ(f.gitea.calls, 1);
    EXPECT_EQ(answered, 0);
    f.gitea.Release();
    f.io.restart();
    // Returns soon: the check cancels its time-out timer when it ends, leaving the loop no work.
    f.io.run();
    EXPECT_EQ(answered, kHandshakes);
    EXPECT_EQ(ordered, kHandshakes);
    EXPECT_EQ(f.gitea.calls, 1);
}

TEST(Gate, SlowGiteaIsARefusalAndItsLateAnswerIsKept) {
    log::SetLevel(log::Level::Debug);
    Fixture f(1ms);
    f.gitea.slow = true;
    LogCapture logs;
    // Gitea holds the call, so it is the 1 ms timer that settles the question.
    EXPECT_FALSE(f.Ask("alice.pages.example"));
    EXPECT_TRUE(logs.Logged("debug",
                            "Not ordering a certificate for alice.pages.example: Gitea did not "
                            "answer within 1ms"))
        << logs.Text();
    // Meanwhile no second call: the refusal is kept.
    EXPECT_FALSE(f.Ask("alice.pages.example"));
    EXPECT_EQ(f.gitea.calls, 1);
    // The answer that comes late replaces it.
    f.gitea.Release();
    f.io.restart();
    // The released check settles a second time: no one is waiting, but its answer replaces the
    // kept refusal.
    f.io.run();
    // Yes without a second call and with the clock unmoved, so this is the late answer, not a new
    // one.
    EXPECT_TRUE(f.Ask("alice.pages.example"));
    EXPECT_EQ(f.gitea.calls, 1);
    // Just the time-out's line: kept answers are not logged, nor is a positive one.
    EXPECT_EQ(logs.Lines().size(), 1u) << logs.Text();
}

}  // namespace
}  // namespace vesk::gate
