#include "internal/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace vesk::log {
namespace {

std::atomic<Level> currentLevel{Level::Info};
const auto processStart = std::chrono::steady_clock::now();

std::mutex sinkLock;
Sink testSink;
bool testTerminal = false;

void writeStderr(std::string_view line) {
    // One write per line keeps lines of concurrent threads whole.
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void emit(std::string_view line) {
    {
        std::lock_guard lock(sinkLock);
        if (testSink) {
            testSink(line);
            return;
        }
    }
    writeStderr(line);
}

bool terminalForm() {
    {
        std::lock_guard lock(sinkLock);
        if (testSink) return testTerminal;
    }
    static const bool isTty = ::isatty(STDERR_FILENO) == 1;
    return isTty;
}

const char* levelName(Level level) {
    switch (level) {
        case Level::Panic: return "panic";
        case Level::Fatal: return "fatal";
        case Level::Error: return "error";
        case Level::Warning: return "warning";
        case Level::Info: return "info";
        case Level::Debug: return "debug";
        case Level::Trace: return "trace";
    }
    return "info";
}

int levelColour(Level level) {
    switch (level) {
        case Level::Panic:
        case Level::Fatal:
        case Level::Error: return 31;
        case Level::Warning: return 33;
        case Level::Info: return 36;
        default: return 37;
    }
}

bool needsQuoting(std::string_view text) {
    if (text.empty()) return true;
    for (unsigned char c : text) {
        bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                    c == '+';
        if (!bare) return true;
    }
    return false;
}

void appendValue(std::string& out, std::string_view text) {
    if (!needsQuoting(text)) {
        out.append(text);
        return;
    }
    out.append(Quote(text));
}

struct LocalTime {
    std::tm tm{};
    long nanos = 0;
};

LocalTime localTime(std::chrono::system_clock::time_point time) {
    LocalTime lt;
    auto since = time.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    lt.nanos = static_cast<long>((since - secs).count() * 1000000000LL /
                                 std::chrono::system_clock::duration::period::den *
                                 std::chrono::system_clock::duration::period::num);
    std::time_t t = static_cast<std::time_t>(secs.count());
    ::localtime_r(&t, &lt.tm);
    return lt;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
    LocalTime lt = localTime(time);
    long off = lt.tm.tm_gmtoff;
    std::string zone;
    if (off == 0) {
        zone = "Z";
    } else {
        char sign = off < 0 ? '-' : '+';
        long a = off < 0 ? -off : off;
        zone = fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", lt.tm.tm_year + 1900,
                       lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec,
                       zone);
}

}  // namespace

void SetLevel(Level level) { currentLevel.store(level); }
Level GetLevel() { return currentLevel.load(); }
bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(currentLevel.load()); }

void Write(Level level, std::string_view message) {
    if (!Enabled(level)) return;
    std::string line;
    if (terminalForm()) {
        if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
        std::string name = levelName(level);
        for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        name.resize(std::min<size_t>(name.size(), 4));
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - processStart)
                        .count();
        line = fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {:<44} \n", levelColour(level), name, secs,
                           message);
    } else {
        line = "time=";
        line += Quote(rfc3339(std::chrono::system_clock::now()));
        line += " level=";
        line += levelName(level);
        line += " msg=";
        appendValue(line, message);
        line += '\n';
    }
    emit(line);
}

void FatalMessage(std::string_view message) {
    Write(Level::Fatal, message);
    std::exit(1);
}

void PlainMessage(std::string_view message) {
    LocalTime lt = localTime(std::chrono::system_clock::now());
    std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", lt.tm.tm_year + 1900,
                                   lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min,
                                   lt.tm.tm_sec, message);
    if (line.empty() || line.back() != '\n') line += '\n';
    emit(line);
}

void SetSinkForTest(Sink sink, bool terminal) {
    std::lock_guard lock(sinkLock);
    testSink = std::move(sink);
    testTerminal = terminal;
}

std::string Quote(std::string_view text) {
    // Provisional: escapes quotes, backslashes and control bytes.
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
    LocalTime lt = localTime(time);
    std::string frac;
    if (lt.nanos != 0) {
        frac = fmt::format(".{:09}", lt.nanos);
        while (frac.back() == '0') frac.pop_back();
    }
    long off = lt.tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {}{:02}{:02} {}",
                       lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour,
                       lt.tm.tm_min, lt.tm.tm_sec, frac, sign, a / 3600, (a % 3600) / 60,
                       lt.tm.tm_zone ? lt.tm.tm_zone : "");
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
    // Provisional: whole seconds and milliseconds only.
    auto ns = duration.count();
    if (ns % 1000000000 == 0 && ns < 60LL * 1000000000) return fmt::format("{}s", ns / 1000000000);
    if (ns < 1000000000 && ns % 1000000 == 0) return fmt::format("{}ms", ns / 1000000);
    return fmt::format("{}ns", ns);
}

}  // namespace vesk::log
