/*
 * Checks the logger through its public calls: the text, terminal and plain line forms, the level
 * filter, batching, what is written when a thread or the process ends, and the quoting, time and
 * duration texts. Tests on the Captured fixture first install a sink with capture(), then set a
 * level if they need one, log, and compare the collected lines. The tests of process end and of a
 * slow reader look at real standard error instead, through child processes or a pipe. Level, sink
 * and TZ belong to the whole process, so a test that changes them in the parent must have them put
 * back before the next one runs.
 */
#include "internal/log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/log/testing/piped_stderr.hpp"

namespace vesk::log {
namespace {

using namespace std::chrono_literals;

// Sets the process time zone for one test and restores the previous one afterwards.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        // The value is copied into a string before setenv runs, because the pointer from getenv
        // may no longer be valid once the variable changes. The tzset call matters too:
        // localtime_r is not required to look at TZ again by itself.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Holds nothing when TZ was not set at all. That differs from a TZ set to an empty text, so
    // the destructor unsets the variable in the one case and writes the old text back in the
    // other.
    std::optional<std::string> old_;
};

// Captures the lines of the levelled and plain loggers; restores level and sink afterwards.
class Captured : public ::testing::Test {
protected:
    // The sink keeps a pointer to the fixture, so it must be removed before the fixture is
    // destroyed; TearDown does that. `terminal` chooses between the coloured terminal form and the
    // key=value text form. Nothing locks `lines`: tests that log from another thread join it
    // before they read the result on the main thread.
    void capture(bool terminal) {
        SetSinkForTest([this](std::string_view line) { lines.emplace_back(line); }, terminal);
    }
    // googletest calls this even after a fatal assertion has left the test body early, so a
    // failing test does not pass its sink or level on to the next one.
    void TearDown() override {
        SetSinkForTest(nullptr);
        SetLevel(Level::Info);
    }
    // Each entry is one sink call's text with its line end, copied out of the view so that it does
    // not depend on the logger's buffer.
    std::vector<std::string> lines;
};

// The raw string needs its own delimiter `re`, as the pattern contains a closing parenthesis
// followed by a quote, which would end a plain raw string. The offset is either Z or a signed
// hh:mm.
const std::string timePattern = R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re";

// gtest's own regular expressions lack \d, so whole-line matches use std::regex.
bool fullMatch(const std::string& text, const std::string& pattern) {
    // regex_match must consume the whole text, so a pattern has to account for the final line end
    // as well, and extra text at either end makes it fail.
    return std::regex_match(text, std::regex(pattern));
}

TEST_F(Captured, TextFormQuotesValuesOnlyWhenNeeded) {
    struct Case {
        const char* name;
        Level level;
        std::string message;
        std::string tail;  // everything after the time
    };
    // Blanks are not the only reason for quotes: "x:y" has none, yet its colon forces them, while
    // "a-b.c_d/e@f^g+h09XZ" stays bare. A line end inside a message becomes the two characters \n,
    // so one message remains one physical line.
    const std::vector<Case> cases = {
        {"bare word", Level::Info, "hello", " level=info msg=hello\n"},
        {"all bare characters", Level::Warning, "a-b.c_d/e@f^g+h09XZ",
         " level=warning msg=a-b.c_d/e@f^g+h09XZ\n"},
        {"blank makes quotes", Level::Error, "Failed to run app: boom",
         " level=error msg=\"Failed to run app: boom\"\n"},
        {"empty is bare", Level::Info, "", " level=info msg=\n"},
        {"equals sign", Level::Info, "a=b", " level=info msg=\"a=b\"\n"},
        {"colon", Level::Info, "x:y", " level=info msg=\"x:y\"\n"},
        {"quote and backslash", Level::Info, "say \"hi\" \\o/",
         " level=info msg=\"say \\\"hi\\\" \\\\o/\"\n"},
        {"line end kept and escaped", Level::Info, "two\nlines\n",
         " level=info msg=\"two\\nlines\\n\"\n"},
        {"non-ASCII is quoted", Level::Info, "caf\xc3\xa9", " level=info msg=\"caf\xc3\xa9\"\n"},
        {"debug name", Level::Debug, "d", " level=debug msg=d\n"},
    };
    capture(false);
    SetLevel(Level::Debug);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        Write(c.level, c.message);
        ASSERT_EQ(lines.size(), 1u);
        // `[^]*` takes any characters including line ends; `.` would stop before the newline that
        // closes the line.
        EXPECT_TRUE(fullMatch(lines[0], timePattern + "[^]*")) << lines[0];
        // Finds the quote that closes the time value. Adding one steps past it, so the compared
        // tail starts with the blank before "level=" and does not depend on the clock.
        auto end = lines[0].find("\" level=");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(lines[0].substr(end + 1), c.tail);
    }
}

TEST_F(Captured, TextFormTimeIsLocalWithItsOffset) {
    struct Case {
        const char* tz;
        // Includes the quote that closes the time value, because the text cut off before " level="
        // still ends with it.
        std::string offsetSuffix;
    };
    // POSIX zone strings count hours west of Greenwich as positive, so the signs look reversed:
    // "IST-5:30" lies east and must show +05:30. An offset of zero is written as Z, not as +00:00.
    const std::vector<Case> cases = {
        {"UTC0", "Z\""},
        {"IST-5:30", "+05:30\""},
        {"NST+3:30", "-03:30\""},
    };
    capture(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        ScopedTz tz(c.tz);
        lines.clear();
        Info("x");
        ASSERT_EQ(lines.size(), 1u);
        auto end = lines[0].find(" level=");
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(lines[0].substr(0, end).ends_with(c.offsetSuffix)) << lines[0];
    }
}

// The local time of `t` as the text form writes it ("2006-01-02T15:04:05+05:30") and as the
// plain logger does ("2006/01/02 15:04:05").
std::pair<std::string, std::string> expectedTimes(std::chrono::system_clock::time_point t) {
    // Works in whichever zone is set at the moment of the call, so it must run while the same
    // ScopedTz is alive as for the lines it is compared with.
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char rfc[64], plain[64];
    std::strftime(rfc, sizeof rfc, "%Y-%m-%dT%H:%M:%S", &tm);
    std::strftime(plain, sizeof plain, "%Y/%m/%d %H:%M:%S", &tm);
    std::string offset = "Z";
    if (long off = tm.tm_gmtoff; off != 0) {
        // The sign is split off first, so that division and remainder work on a positive number.
        // For -12600 seconds, a is 12600, 12600 / 3600 gives 3 and the remaining 1800 / 60 gives
        // 30, which makes "-03:30".
        long a = off < 0 ? -off : off;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                      (a % 3600) / 60);
        offset = buf;
    }
    return {rfc + offset, plain};
}

// Both loggers show the current second in the current zone: a zone set up within the same
// second shows at once, and a new second shows in the next line.
TEST_F(Captured, TimeTextsFollowTheZoneAndTheClock) {
    capture(false);
    std::string last;
    // Logs one line with each logger between two clock readings. The second may change in between,
    // so a line may carry the time of either reading; when both fall in the same second the sets
    // hold just one text.
    auto check = [&](const std::string& label) {
        SCOPED_TRACE(label);
        lines.clear();
        auto before = std::chrono::system_clock::now();
        Info("x");
        PlainMessage("y");
        auto after = std::chrono::system_clock::now();
        // A failed ASSERT leaves only this lambda, not the test, and `last` then keeps its old
        // value. The polling loop below therefore asks HasFailure() itself.
        ASSERT_EQ(lines.size(), 2u);
        std::set<std::string> texts, plains;
        for (auto t : {before, after}) {
            auto [rfc, plain] = expectedTimes(t);
            texts.insert("time=\"" + rfc + "\" level=info msg=x\n");
            plains.insert(plain + " y\n");
        }
        EXPECT_TRUE(texts.contains(lines[0])) << lines[0];
        EXPECT_TRUE(plains.contains(lines[1])) << lines[1];
        last = lines[0];
    };
    // The zones change in quick succession, usually within one second, and UTC0 comes up twice so
    // that going back to an earlier zone is covered too.
    for (const char* zone : {"UTC0", "IST-5:30", "NST+3:30", "UTC0", "EST5EDT,M3.2.0,M11.1.0"}) {
        ScopedTz tz(zone);
        check(zone);
    }
    ScopedTz tz("IST-5:30");
    check("first");
    // The message is the same each time, so distinct entries mean distinct seconds. With the first
    // line already in the set, a size of 3 means two new seconds have been shown.
    std::set<std::string> seen{last};
    // Until two second boundaries have passed (a stale text fails the check and ends the loop).
    for (int i = 0; seen.size() < 3 && !HasFailure(); ++i) {
        std::this_thread::sleep_for(5ms);
        check("line " + std::to_string(i));
        seen.insert(last);
    }
}

// A value whose formatting logs a line of its own, which puts one log call inside another on the
// same thread.
struct LogsWhileFormatted {
    int value;
};

}  // namespace
}  // namespace vesk::log

// A specialization of a fmt template cannot be declared inside vesk::log, so the namespaces are
// closed before it and opened again after it. It must also stand before the first log call that
// formats the type. Parsing of the format spec is inherited from the int formatter.
template <>
struct fmt::formatter<vesk::log::LogsWhileFormatted> : fmt::formatter<int> {
    auto format(const vesk::log::LogsWhileFormatted& v, format_context& ctx) const {
        // Runs when the outer message is only partly built: "outer " is there, " line end" is not.
        // A buffer shared carelessly between the two calls would lose or mix text here.
        vesk::log::Info("inner {} line", v.value);
        return fmt::formatter<int>::format(v.value, ctx);
    }
};

namespace vesk::log {
namespace {

// A line logged while another one is being formatted on the same thread leaves it intact.
TEST_F(Captured, LoggingWhileFormattingKeepsBothLines) {
    capture(false);
    Info("outer {} line {}", LogsWhileFormatted{7}, "end");
    // The inner line comes first, since it is complete before the outer message has finished
    // formatting.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(" level=info msg=\"inner 7 line\"\n"));
    EXPECT_THAT(lines[1], ::testing::EndsWith(" level=info msg=\"outer 7 line end\"\n"));
}

// Logs from its destructor, which runs after the thread's own log buffers are gone when it was
// made before the thread's first line.
struct LogsOnThreadExit {
    ~LogsOnThreadExit() { Info("thread {} ends", "now"); }
};

TEST_F(Captured, LinesFromThreadExitAfterTheBuffersAreGone) {
    capture(false);
    std::thread([] {
        // Thread-local objects are destroyed in the reverse order of their construction. This one
        // is made before the thread's first log call, so it outlives whatever thread-local state
        // that call creates. Moving it below the Info call would turn the order round and test
        // something else.
        thread_local LogsOnThreadExit last;
        (void)last;
        Info("thread {} runs", "still");
    }).join();
    // join() returns only after the thread's thread-local destructors have run, so the line logged
    // from the destructor is already in `lines`.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(" level=info msg=\"thread still runs\"\n"));
    EXPECT_THAT(lines[1], ::testing::EndsWith(" level=info msg=\"thread now ends\"\n"));
}

TEST_F(Captured, BatchedLinesWaitForAFlushOrAMoreSevereLine) {
    capture(false);
    SetLevel(Level::Debug);
    // Accepts the three ways a message may end a line: quoted ("first 1"), bare ("second"), or
    // after the plain logger's date and time ("sixth"). The message is not escaped here, so it
    // must not contain characters that quoting would change.
    auto endsWith = [](const std::string& line, const std::string& message) {
        return line.ends_with(" msg=\"" + message + "\"\n") ||
               line.ends_with(" msg=" + message + "\n") || line.ends_with(" " + message + "\n");
    };
    // Batching is switched on for the calling thread, so a thread of its own keeps the test's main
    // thread unaffected, and its end can be observed as the last step.
    std::thread([&] {
        BatchLinesOnThisThread();
        Debug("first {}", 1);
        Info("second");
        EXPECT_TRUE(lines.empty());
        FlushLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(endsWith(lines[0], "first 1")) << lines[0];
        EXPECT_TRUE(endsWith(lines[1], "second")) << lines[1];

        // A warning, an error and a plain line go out at once, after what waited.
        Debug("third");
        Warning("fourth");
        // Two lines were there already; the warning brings out the waiting "third" and then
        // itself, which makes four. The plain line below takes the count from four to six in the
        // same way.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_TRUE(endsWith(lines[2], "third")) << lines[2];
        EXPECT_TRUE(endsWith(lines[3], "fourth")) << lines[3];
        Debug("fifth");
        Plain("sixth");
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_TRUE(endsWith(lines[4], "fifth")) << lines[4];
        EXPECT_TRUE(endsWith(lines[5], "sixth")) << lines[5];

        // More than one write holds: every line still arrives whole and in order.
        lines.clear();
        // At roughly 100 bytes a line this comes to almost 30 KB. The count is checked only after
        // the flush, so it makes no difference whether part of the batch went out earlier.
        for (int i = 0; i < 300; ++i) Debug("line {:03} {}", i, std::string(40, 'x'));
        FlushLines();
        ASSERT_EQ(lines.size(), 300u);
        for (int i = 0; i < 300; ++i) {
            EXPECT_TRUE(endsWith(lines[i], fmt::format("line {:03} {}", i, std::string(40, 'x'))))
                << lines[i];
        }
        // Cleared so that the single entry expected after join() can only be the line left waiting
        // below.
        lines.clear();
        Debug("left for the thread's end");
    }).join();
    // What was still waiting is written when the thread ends.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(endsWith(lines[0], "left for the thread's end")) << lines[0];
}

TEST_F(Captured, TerminalFormColoursAndPads) {
    struct Case {
        const char* name;
        Level level;
        std::string message;
        std::string head;  // up to the seconds
        std::string body;  // after "[dddd] "
    };
    const std::string pad40(40, ' ');
    const std::string longMessage(50, 'x');
    // Messages are padded to 44 characters and then followed by one blank: "abcd" gets 40 blanks,
    // two accented letters (four bytes) get 42, and 50 x's get none. After one line end is
    // dropped, "abcd\n\n" still has five characters including the remaining line end, so 39 blanks
    // follow.
    const std::vector<Case> cases = {
        {"info padded", Level::Info, "abcd", "\x1b[36mINFO\x1b[0m", "abcd" + pad40 + " \n"},
        {"warning cut to four letters", Level::Warning, "abcd", "\x1b[33mWARN\x1b[0m",
         "abcd" + pad40 + " \n"},
        {"error", Level::Error, "abcd", "\x1b[31mERRO\x1b[0m", "abcd" + pad40 + " \n"},
        {"debug", Level::Debug, "abcd", "\x1b[37mDEBU\x1b[0m", "abcd" + pad40 + " \n"},
        {"long message not cut", Level::Info, longMessage, "\x1b[36mINFO\x1b[0m",
         longMessage + " \n"},
        {"one line end dropped", Level::Info, "abcd\n", "\x1b[36mINFO\x1b[0m",
         "abcd" + pad40 + " \n"},
        {"only one line end dropped", Level::Info, "abcd\n\n", "\x1b[36mINFO\x1b[0m",
         "abcd\n" + std::string(39, ' ') + " \n"},
        {"width counts characters, not bytes", Level::Info, "\xc3\xa9\xc3\xa9",
         "\x1b[36mINFO\x1b[0m", "\xc3\xa9\xc3\xa9" + std::string(42, ' ') + " \n"},
        {"no quoting", Level::Info, "a \"b\"", "\x1b[36mINFO\x1b[0m",
         "a \"b\"" + std::string(39, ' ') + " \n"},
    };
    capture(true);
    SetLevel(Level::Debug);
    const std::regex secs(R"(^\[\d{4,}\] )");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        Write(c.level, c.message);
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = lines[0];
        ASSERT_TRUE(line.starts_with(c.head)) << line;
        std::smatch m;
        // The match object keeps iterators into the searched string, so the remainder needs a name
        // and must live as long as `m`. The matched length then cuts off the bracketed seconds,
        // whose value varies from run to run.
        std::string rest = line.substr(c.head.size());
        ASSERT_TRUE(std::regex_search(rest, m, secs)) << line;
        EXPECT_EQ(rest.substr(m.length(0)), c.body);
    }
}

TEST_F(Captured, LevelFiltersMessages) {
    capture(false);
    Debug("hidden {}", 1);
    Info("shown {}", 2);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(" msg=\"shown 2\"\n"));

    SetLevel(Level::Debug);
    Debug("now {}", 3);
    // Trace lies below Debug, so this adds nothing and the count rises only from one to two.
    Write(Level::Trace, "never");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], ::testing::EndsWith(" level=debug msg=\"now 3\"\n"));

    SetLevel(Level::Error);
    Warning("dropped");
    Error("kept");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[2], ::testing::EndsWith(" level=error msg=kept\n"));
}

TEST_F(Captured, PlainLoggerHasDateTimeAndOneLineEnd) {
    capture(false);
    SetLevel(Level::Error);  // the plain logger has no level filter
    ScopedTz tz("UTC0");
    Plain("http: Accept error: {}; retrying in {}", "boom", FormatDuration(5ms));
    PlainMessage("ends with a line end\n");
    ASSERT_EQ(lines.size(), 2u);
    // Date and time are matched by shape alone. Since the whole line must match and the pattern
    // has a single line end, a second one after "ends with a line end" would fail.
    const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
    EXPECT_TRUE(fullMatch(lines[0], stamp + "http: Accept error: boom; retrying in 5ms\n"))
        << lines[0];
    EXPECT_TRUE(fullMatch(lines[1], stamp + "ends with a line end\n")) << lines[1];
}

TEST(FatalTest, WritesTheLineAndExitsWithOne) {
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run,
    // and the pattern is searched for in what the child wrote to standard error.
    EXPECT_EXIT(Fatal("Failed to run app: {}", "gone"), ::testing::ExitedWithCode(1),
                "level=fatal msg=\"Failed to run app: gone\"");
}

TEST(FatalTest, IsWrittenAtEveryLevel) {
    // The level is changed in the child process only, so the parent has nothing to restore.
    EXPECT_EXIT(
        {
            SetLevel(Level::Panic);  // fatal is filtered out: the process must still end
            Fatal("x");
        },
        ::testing::ExitedWithCode(1), "");
}

// Lines that wait, on a thread that still runs and on the ending one, are written before the
// process ends, in the order they were logged, whether it exits or a fatal line ends it.
TEST(LinesAtTheEndTest, WaitingLinesAreWrittenBeforeTheProcessEnds) {
    // In this style the child starts the test program afresh and runs this test up to the death
    // statement, instead of carrying on from a bare fork. That suits a statement that starts
    // threads and depends on process-wide log state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        // Neither function returns.
        void (*end)();
        int status;
        // Appended right after the line end of the second expected line, so its leading `.*`
        // covers the time at the start of the fatal line.
        const char* last;  // what the ending writes last, if anything
    };
    // std::exit does not run the thread-local destructors of other threads. The running loop's
    // line therefore cannot rely on its thread ending; it has to be written as part of the process
    // end.
    const std::vector<Case> cases = {
        {"exit", [] { std::exit(0); }, 0, ""},
        {"fatal", [] { Fatal("the end"); }, 1, ".*level=fatal msg=\"the end\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                SetLevel(Level::Debug);
                std::promise<void> logged;
                // A loop thread that has logged and is still running when the process ends.
                std::thread([&logged] {
                    BatchLinesOnThisThread();
                    Debug("logged by a running loop");
                    // Signals only after the line is logged. The ending thread waits for this
                    // before it logs, which fixes the order the pattern expects.
                    logged.set_value();
                    // The temporary promise lives until the end of the full expression, so it is
                    // never fulfilled or broken while wait() runs, and the thread stays alive
                    // until the process ends.
                    std::promise<void>().get_future().wait();
                }).detach();
                logged.get_future().wait();
                BatchLinesOnThisThread();
                Info("logged by the ending thread");
                c.end();
            },
            ::testing::ExitedWithCode(c.status),
            std::string("level=debug msg=\"logged by a running loop\"\n.*"
                        "level=info msg=\"logged by the ending thread\"\n") +
                c.last);
    }
}

// A batching thread logs, warns and flushes while standard error is a full pipe: none of it
// waits for the reader. Once the reader reads, every line arrives whole and in order.
TEST(SlowReaderTest, ABatchingThreadNeverWaitsForStandardError) {
    testing::PipedStderr err;
    // The number of filler lines now in the pipe. They arrive ahead of the logged lines, so they
    // offset the checks at the end.
    const std::size_t fillers = err.Fill();
    ASSERT_GT(fillers, 0u);
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) expected.push_back(fmt::format("line {:03} {}", i, "xxxxxxxx"));
    expected.push_back("a warning");
    expected.push_back("a plain line");
    expected.push_back("after the reader came back");

    std::atomic<bool> logged{false};
    std::promise<void> readerBack;
    std::thread thread([&] {
        BatchLinesOnThisThread();
        for (std::size_t i = 0; i + 3 < expected.size(); ++i) Info("{}", expected[i]);
        Warning("{}", expected[expected.size() - 3]);
        Plain("{}", expected[expected.size() - 2]);
        TryFlushLines();
        // Reached only if none of the calls above blocked on the full pipe; the main thread polls
        // for it.
        logged = true;
        readerBack.get_future().wait();
        Info("{}", expected.back());
        FlushLines();  // what was left behind goes first
    });
    // Polled with a bound on the test; a thread that waits for the reader never gets there.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!logged && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
    }
    // EXPECT rather than ASSERT: returning here would destroy a thread that can still be joined,
    // which terminates the program. The steps below must run in any case to release and join it.
    EXPECT_TRUE(logged) << "the thread waited for standard error";
    readerBack.set_value();
    // Reading has to come before join(). The thread's last flush may need room in the pipe, and
    // joining first could leave each side waiting for the other.
    std::string text = err.ReadThrough(expected.back(), std::chrono::steady_clock::now() + 30s);
    thread.join();

    auto lines = testing::PipedStderr::Lines(text);
    ASSERT_EQ(lines.size(), fillers + expected.size()) << text;
    for (std::size_t i = 0; i < fillers; ++i) ASSERT_EQ(lines[i], testing::PipedStderr::kFiller);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& line = lines[fillers + i];
        // The first ending fits the levelled lines, whose messages are quoted because they contain
        // blanks; the second fits the plain line, which has no msg= part.
        EXPECT_TRUE(line.ends_with(" msg=\"" + expected[i] + "\"\n") ||
                    line.ends_with(" " + expected[i] + "\n"))
            << "line " << i << ": " << line;
    }
}

TEST(QuoteTest, SpecialBytesAreFoundWhereverTheyStand) {
    // Long runs of kept bytes are scanned several at a time: each special byte at every offset
    // of such a run, and the kept bytes at the edges of the printable range.
    struct Case {
        std::string in;
        std::string out;
    };
    // The zero byte is built with a length and a character, because a string made from the literal
    // "\0" would stop at that byte and be empty.
    const std::vector<Case> cases = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\x1f", "\\x1f"},
        {"\n", "\\n"},
        {"\x7f", "\\x7f"},
        {"\xff", "\\xff"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xc2\x85", "\\u0085"},
        {"~", "~"},
        {" ", " "},
        {std::string(1, '\0'), "\\x00"},
    };
    for (const auto& c : cases) {
        for (size_t at = 0; at < 20; ++at) {
            SCOPED_TRACE(::testing::Message() << Quote(c.in) << " at " << at);
            // There are always 19 ordinary bytes around the special one: at 0 all of them follow
            // it, at 19 all come before it. Only the position changes, not the length.
            std::string before(at, 'a'), after(19 - at, 'z');
            EXPECT_EQ(Quote(before + c.in + after), "\"" + before + c.out + after + "\"");
        }
    }
}

TEST(QuoteTest, FollowsGoQuotingRules) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"empty", "", R"("")"},
        {"plain", "abc xyz", R"("abc xyz")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"other controls", std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        {"printable UTF-8 kept", "h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80",
         "\"h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80\""},
        {"combining mark kept", "e\xcc\x81", "\"e\xcc\x81\""},
        {"replacement character kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        {"invalid byte", "a\xff", R"("a\xff")"},
        {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
        {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
        {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"continuation byte alone", "\x80z", R"("\x80z")"},
        {"C1 control", "\xc2\x85", R"("\u0085")"},
        {"no-break space", "\xc2\xa0", R"("\u00a0")"},
        {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
        {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
        {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
        {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
        {"private use", "\xee\x80\x80", R"("\ue000")"},
        {"unassigned", "\xcd\xb8", R"("\u0378")"},
        {"astral format character", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
        {"Unicode 15 letter kept", "\xf0\x9e\x80\xb0", "\"\xf0\x9e\x80\xb0\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Quote(c.in), c.out);
    }
}

TEST(FormatTimeTest, GoDefaultForm) {
    struct Case {
        const char* tz;
        std::chrono::nanoseconds sinceEpoch;
        std::string out;
    };
    // Trailing zeros of the fraction are dropped, and a whole second has no fraction. Times before
    // 1970 must round down: -1s + 250ms is -0.75 s, shown as second 59 plus .25, not as second 0
    // minus .75. In "<+0530>-5:30" the zone's name is itself +0530, hence the repeated text.
    const std::vector<Case> cases = {
        {"UTC0", 0ns, "1970-01-01 00:00:00 +0000 UTC"},
        {"IST-5:30", 1234567890s + 500ms, "2009-02-14 05:01:30.5 +0530 IST"},
        {"UTC0", 1s + 1ns, "1970-01-01 00:00:01.000000001 +0000 UTC"},
        {"UTC0", 1s + 120us, "1970-01-01 00:00:01.00012 +0000 UTC"},
        {"NST+3:30", 0ns, "1969-12-31 20:30:00 -0330 NST"},
        {"EST5EDT,M3.2.0,M11.1.0", 1719835200s, "2024-07-01 08:00:00 -0400 EDT"},
        {"EST5EDT,M3.2.0,M11.1.0", 1704110400s, "2024-01-01 07:00:00 -0500 EST"},
        {"<+0530>-5:30", 0ns, "1970-01-01 05:30:00 +0530 +0530"},
        {"UTC0", -1s + 250ms, "1969-12-31 23:59:59.25 +0000 UTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        ScopedTz tz(c.tz);
        // The clock's tick depends on the standard library, so the cast has to be explicit. The
        // row ending in .000000001 needs a tick of one nanosecond, as libstdc++ has.
        std::chrono::system_clock::time_point t(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(c.sinceEpoch));
        EXPECT_EQ(FormatTime(t), c.out);
    }
}

TEST(FormatDurationTest, GoDurationForm) {
    struct Case {
        std::chrono::nanoseconds in;
        std::string out;
    };
    // Below one second a single unit with a fraction is used, so 1500us is "1.5ms". From one
    // second on, hours, minutes and seconds are used, and once a larger unit appears the smaller
    // ones follow even when zero: 1h is "1h0m0s". The smallest int64 value has no positive
    // counterpart, so its magnitude, one more than the maximum, cannot be had by plain signed
    // negation.
    const std::vector<Case> cases = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1us, "1\xc2\xb5s"},
        {1500ns, "1.5\xc2\xb5s"},
        {5ms, "5ms"},
        {1500us, "1.5ms"},
        {500ms, "500ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1s + 1ns, "1.000000001s"},
        {30s, "30s"},
        {59s + 500ms, "59.5s"},
        {60s, "1m0s"},
        {90s, "1m30s"},
        {1h, "1h0m0s"},
        {1h + 2min + 3s + 500ms, "1h2m3.5s"},
        {100h, "100h0m0s"},
        {-5ms, "-5ms"},
        {-1500ms, "-1.5s"},
        {-61s, "-1m1s"},
        {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
        {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()),
         "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(FormatDuration(c.in), c.out);
    }
}

}  // namespace
}  // namespace vesk::log
