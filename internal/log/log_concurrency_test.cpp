#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/log/log.hpp"

namespace vesk::log {
namespace {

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
    size_t pos = 0;
    while (pos < received.size()) {
        size_t end = received.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "unterminated line";
        std::string line = received.substr(pos, end - pos);
        pos = end + 1;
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

}  // namespace
}  // namespace vesk::log
