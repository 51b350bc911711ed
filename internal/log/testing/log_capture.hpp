#pragma once

// Captures the lines the loggers write while it lives (non-terminal form), for tests that check
// what was logged. Header-only, so any test can use it without a library of its own.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/log/log.hpp"

namespace vesk::log::testing {

class LogCapture {
public:
    LogCapture() {
        SetSinkForTest([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { SetSinkForTest(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Every line captured so far, joined.
    std::string Text() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& line : lines_) out += line;
        return out;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    bool Contains(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Whether a levelled line carries exactly `message` at `level` ("debug", "error", ...).
    bool Logged(std::string_view level, std::string_view message) const {
        std::string tail = " level=" + std::string(level) + " msg=" + Quote(message) + "\n";
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_) {
            if (line.ends_with(tail)) return true;
        }
        return false;
    }
    // How many levelled lines were written at `level`.
    size_t CountAt(std::string_view level) const {
        std::string field = " level=" + std::string(level) + " ";
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& line : lines_) n += line.find(field) != std::string::npos;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace vesk::log::testing
