#pragma once

// The system's two loggers. The levelled logger writes "time=... level=... msg=..." lines, or
// coloured lines when standard error is a terminal; the plain logger writes
// "YYYY/MM/DD HH:MM:SS message" lines for the HTTP server and the ACME client. Lines reach
// standard error in the order they were logged, across threads, each whole within one write
// call; lines that wait are written when the process exits or a fatal line ends it.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vesk::log {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// The initial level is Info; the action raises it to Debug.
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Writes one message at a level (dropped when the level is filtered out). A Fatal message is
// written like the others; FatalMessage then ends the process.
void Write(Level level, std::string_view message);

// From now on, this thread's lines at Info level and below wait, with the waiting lines of
// every other thread, and are written several in one call (whole lines, at most PIPE_BUF bytes
// per call): when a thread calls FlushLines(), when they fill a call, with a Warning or more
// severe line or a plain line, and before any line of a thread that does not batch (those are
// written at once), and when the thread ends. For event-loop threads, which log several lines
// per request and flush once a pass over their ready work is done, and every few milliseconds.
// Such a thread never waits for standard error when it logs: what standard error does not take
// now (a pipe whose reader is slow), and what another thread is writing meanwhile, goes with
// the next write, in order; only past a few MiB left behind does it wait.
void BatchLinesOnThisThread();
// Returns once every line this thread has logged is written, with all that waited before them;
// makes no call when another thread's write has taken them already.
void FlushLines();
// FlushLines without waiting: when another thread is writing lines right now, nothing is done
// and false is returned; otherwise writes what standard error takes now and leaves the rest,
// in order, to the next write.
bool TryFlushLines();

namespace detail {
// Formats the message into a buffer the calling thread reuses, then writes it as Write does.
void WriteFormatted(Level level, fmt::string_view pattern, fmt::format_args args);
}  // namespace detail

// The arguments are formatted only when the level is enabled.
template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
    if (Enabled(Level::Debug))
        detail::WriteFormatted(Level::Debug, f, fmt::make_format_args(args...));
}
template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
    if (Enabled(Level::Info))
        detail::WriteFormatted(Level::Info, f, fmt::make_format_args(args...));
}
template <typename... Args>
void Warning(fmt::format_string<Args...> f, Args&&... args) {
    if (Enabled(Level::Warning))
        detail::WriteFormatted(Level::Warning, f, fmt::make_format_args(args...));
}
template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
    if (Enabled(Level::Error))
        detail::WriteFormatted(Level::Error, f, fmt::make_format_args(args...));
}
// Writes the line and ends the process with exit status 1 at once (standard output is flushed
// first; static destructors do not run, since other threads may still be working).
[[noreturn]] void FatalMessage(std::string_view message);
template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
    FatalMessage(fmt::format(f, std::forward<Args>(args)...));
}

// The plain logger: "YYYY/MM/DD HH:MM:SS " in local time, then the message; no level filter.
void PlainMessage(std::string_view message);
template <typename... Args>
void Plain(fmt::format_string<Args...> f, Args&&... args) {
    PlainMessage(fmt::format(f, std::forward<Args>(args)...));
}

// Where whole lines go (standard error by default). Tests capture lines with it; `terminal`
// selects the coloured form. Passing an empty sink restores standard error.
using Sink = std::function<void(std::string_view line)>;
void SetSinkForTest(Sink sink, bool terminal = false);

// Formatting helpers for the placeholders of the message texts.
// %q: a double-quoted text with Go's escapes (\a \b \f \n \r \t \v \\ \", \xNN, \uNNNN,
// \UNNNNNNNN).
std::string Quote(std::string_view text);
// %v of a point in time, in local time: "2006-01-02 15:04:05.999999999 -0700 MST" (trailing
// zeros of the fraction dropped, the point too when it is zero).
std::string FormatTime(std::chrono::system_clock::time_point time);
// %v of a duration: "30s", "500ms", "1.5µs", "1m0s", "1h2m3.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace vesk::log
