#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/log/log.hpp"

namespace vesk::log {
namespace {

// The lines of `text` without their line ends; a last line without one is a failure.
std::vector<std::string> wholeLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated line " << text.substr(pos, 120);
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// Lines far longer than a pipe's atomic write size, mixed with short ones, from many threads at
// once, must still reach standard error whole and unmixed.
TEST(LogConcurrencyTest, LongLinesFromManyThreadsStayWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int savedStderr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
    ::close(fds[1]);

    std::string received;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, n);
    });

    constexpr int threads = 8;
    constexpr int perThread = 50;
    // Every third line is short enough for one atomic write.
    auto fillerOf = [](int i) { return std::string(i % 3 == 0 ? 100 : 20000, 'x'); };
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) Info("{}-{}-{}", t, i, fillerOf(i));
        });
    }
    for (auto& w : writers) w.join();
    ::dup2(savedStderr, STDERR_FILENO);  // closes the pipe's last write end
    ::close(savedStderr);
    reader.join();
    ::close(fds[0]);

    std::set<std::string> seen;
    for (const std::string& line : wholeLines(received)) {
        auto msg = line.find(" level=info msg=");
        ASSERT_NE(msg, std::string::npos) << line.substr(0, 120);
        std::string text = line.substr(msg + 16);
        auto dash = text.find('-', text.find('-') + 1);
        ASSERT_NE(dash, std::string::npos);
        int i = std::stoi(text.substr(text.find('-') + 1));
        EXPECT_EQ(text.substr(dash + 1), fillerOf(i)) << "mixed line " << text.substr(0, 20);
        seen.insert(text.substr(0, dash));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
}

// Reads the whole file at `path`.
std::string readFile(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
    ::close(fd);
    return text;
}

// Standard error goes to a fresh file while it lives.
class StderrToFile {
public:
    StderrToFile() {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/vesk-log-order.XXXXXX";
        int fd = ::mkstemp(path_.data());
        saved_ = ::dup(STDERR_FILENO);
        ok_ = fd >= 0 && saved_ >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
        if (fd >= 0) ::close(fd);
    }
    ~StderrToFile() {
        Restore();
        ::unlink(path_.c_str());
    }
    void Restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    bool Ok() const { return ok_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int saved_ = -1;
    bool ok_ = false;
};

// Threads that batch their lines and threads that do not pass a turn around: each logs its line
// of the turn and hands it on, so every turn's line is logged after the one before it, on
// another thread. Meanwhile other batching threads log lines of their own as fast as they can.
// The file must hold every line once, the turns in order, each free thread's lines in its order,
// and a thread that flushed must find its own lines in the file already, as a reply sent after
// the flush relies on.
TEST(LogConcurrencyTest, LinesKeepTheOrderTheyWereLoggedInAcrossThreads) {
    StderrToFile file;
    ASSERT_TRUE(file.Ok());
    SetLevel(Level::Debug);

    constexpr int chained = 6;  // the even ones batch
    constexpr int turns = 1200;
    constexpr int free = 3;
    constexpr int freeLines = 2000;
    std::atomic<int> turn{0};
    std::atomic<int> missing{0};  // flushed lines not in the file yet
    std::vector<std::thread> threads;
    for (int t = 0; t < chained; ++t) {
        threads.emplace_back([&, t] {
            if (t % 2 == 0) BatchLinesOnThisThread();
            for (;;) {
                int now = turn.load();
                while (now < turns && now % chained != t) {
                    turn.wait(now);
                    now = turn.load();
                }
                if (now >= turns) return;
                std::string line = fmt::format("turn {:04}", now);
                if (now % 7 == 0) {
                    Warning("{}", line);
                } else {
                    Debug("{}", line);
                }
                if (now % 5 == 0) {
                    FlushLines();
                    if (readFile(file.Path()).find(line + "\"\n") == std::string::npos) ++missing;
                }
                turn.store(now + 1);
                turn.notify_all();
            }
        });
    }
    for (int t = 0; t < free; ++t) {
        threads.emplace_back([t] {
            BatchLinesOnThisThread();
            for (int i = 0; i < freeLines; ++i) {
                Debug("free {} {:04}", t, i);
                if (i % 50 == 0) FlushLines();
            }
            // The rest is written when the thread ends.
        });
    }
    for (auto& thread : threads) thread.join();
    SetLevel(Level::Info);
    file.Restore();

    EXPECT_EQ(missing.load(), 0);
    int nextTurn = 0;
    std::map<int, int> nextFree;
    for (const std::string& line : wholeLines(readFile(file.Path()))) {
        auto msg = line.find(" msg=\"");
        ASSERT_TRUE(line.starts_with("time=\"") && msg != std::string::npos) << line;
        std::string message = line.substr(msg + 6, line.size() - msg - 7);
        int a = 0, b = 0;
        if (std::sscanf(message.c_str(), "turn %d", &a) == 1) {
            ASSERT_EQ(a, nextTurn) << "turns out of order";
            ++nextTurn;
        } else if (std::sscanf(message.c_str(), "free %d %d", &a, &b) == 2) {
            ASSERT_EQ(b, nextFree[a]) << "free thread " << a << " out of order";
            ++nextFree[a];
        } else {
            FAIL() << "unexpected line " << line;
        }
    }
    EXPECT_EQ(nextTurn, turns);
    for (int t = 0; t < free; ++t) EXPECT_EQ(nextFree[t], freeLines) << "free thread " << t;
}

// A loop thread that tries to write its lines while another thread's write is under way goes
// on at once and keeps them; they go out with its next write, after the other thread's lines.
TEST(LogConcurrencyTest, TryingToFlushDuringAnotherWriteLeavesTheLinesForLater) {
    std::mutex seenLock;
    std::vector<std::string> seen;
    std::atomic<bool> writerInside{false};
    std::atomic<bool> release{false};
    SetSinkForTest([&](std::string_view line) {
        if (line.find("held") != std::string_view::npos) {
            writerInside = true;
            writerInside.notify_all();
            release.wait(false);
        }
        std::lock_guard lock(seenLock);
        seen.emplace_back(line);
    });
    auto seenHas = [&](std::string_view text) {
        std::lock_guard lock(seenLock);
        return std::any_of(seen.begin(), seen.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    std::atomic<bool> batching{false};
    std::thread writer;
    std::thread loop([&] {
        BatchLinesOnThisThread();
        batching = true;
        batching.notify_all();
        writerInside.wait(false);
        Info("waiting line");
        EXPECT_FALSE(TryFlushLines());
        EXPECT_FALSE(seenHas("waiting line"));
        release = true;
        release.notify_all();
        FlushLines();
        EXPECT_TRUE(seenHas("waiting line"));
        EXPECT_TRUE(TryFlushLines());  // nothing left
    });
    batching.wait(false);
    // Warnings are written at once: this one holds the write until released.
    writer = std::thread([] { Warning("held"); });
    loop.join();
    writer.join();
    SetSinkForTest(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].find("held"), std::string::npos);
    EXPECT_NE(seen[1].find("waiting line"), std::string::npos);
}

}  // namespace
}  // namespace vesk::log
