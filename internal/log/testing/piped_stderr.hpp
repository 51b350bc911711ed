#pragma once

// Standard error replaced by a pipe that nobody reads until the test says so, for tests of what
// the process does while its log reader is slow. The previous standard error comes back on
// destruction. Header-only, like LogCapture.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::log::testing {

class PipedStderr {
public:
    static constexpr std::string_view kFiller = "filler\n";

    PipedStderr() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        read_ = fds[0];
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        // An open file of its own: not blocking here leaves the process's standard error as
        // it was, blocking.
        filler_ = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (filler_ < 0) {
            throw std::runtime_error("cannot open the pipe a second time");
        }
    }
    ~PipedStderr() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(filler_);
        ::close(read_);
    }
    PipedStderr(const PipedStderr&) = delete;
    PipedStderr& operator=(const PipedStderr&) = delete;

    // Fills the pipe with filler lines until it takes no more; returns how many. What room is
    // left is smaller than any log line.
    std::size_t Fill() {
        std::size_t lines = 0;
        while (::write(filler_, kFiller.data(), kFiller.size()) ==
               static_cast<ssize_t>(kFiller.size())) {
            ++lines;
        }
        return lines;
    }

    // Reads until a whole line holding `last` has come, or until `giveUp` (a bound on
    // the test); returns everything read so far, from the first byte.
    std::string ReadThrough(std::string_view last, std::chrono::steady_clock::time_point giveUp) {
        char buffer[16 * 1024];
        for (;;) {
            std::size_t at = text_.find(last);
            if (at != std::string::npos && text_.find('\n', at) != std::string::npos) {
                return text_;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                giveUp - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return text_;
            }
            pollfd ready{read_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            ssize_t n = ::read(read_, buffer, sizeof(buffer));
            if (n <= 0) {
                return text_;
            }
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Splits text read from the pipe into its lines, each with its '\n'.
    static std::vector<std::string> Lines(std::string_view text) {
        std::vector<std::string> lines;
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            end = end == std::string_view::npos ? text.size() : end + 1;
            lines.emplace_back(text.substr(0, end));
            text.remove_prefix(end);
        }
        return lines;
    }

private:
    int read_ = -1;
    int saved_ = -1;
    int filler_ = -1;
    std::string text_;
};

}  // namespace vesk::log::testing
