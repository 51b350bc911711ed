#include "internal/log/log.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <vector>

#include "internal/metrics/metrics.hpp"
#include "internal/timefmt/timefmt.hpp"

namespace vesk::log {
namespace {

std::atomic<Level> currentLevel{Level::Info};
const auto processStart = std::chrono::steady_clock::now();

// The lines of one batching thread that wait to be written, each with the number it got when
// it was logged. The owner appends under `lock`, which only a writer taking the lines contends.
struct ThreadLines {
    struct Mark {
        size_t end;       // where the line ends in `text`
        uint64_t number;  // its place in the order of all lines logged
    };
    std::mutex lock;
    std::string text;
    std::vector<Mark> marks;
    // The owner's lines up to this number are written.
    std::atomic<uint64_t> written{0};
};

// Where lines go. Every line is numbered when it is logged, from one counter, so a line logged
// after another (in the same thread, or in a thread that learnt of it) has the higher number.
// A writer reads the counter, then takes from each batching thread, under its lock, its lines
// up to that number: a batching thread numbers and stores a line under its lock, so none up to
// that number is missed, and no line is taken without those logged before it. It writes what
// it took in the order of the numbers. Writes are made one at a time, under `writeLock`.
// Allocated once and never destroyed, so that lines logged by destructors at exit still have
// somewhere to go.
struct Output {
    std::atomic<uint64_t> logged{0};

    std::mutex writeLock;  // guards everything below
    std::vector<ThreadLines*> threads;
    struct Taken {
        std::string text;
        std::vector<ThreadLines::Mark> marks;
        size_t next = 0;   // the first mark not merged yet
        size_t start = 0;  // where that line starts
    };
    std::vector<Taken> taken;  // one per entry of `threads`
    // Lines taken from the threads, in order, that standard error has not taken yet: a write
    // that must not wait leaves here what does not fit now, and the next write sends it first.
    std::string writing;
    std::vector<size_t> writingEnds;
    Sink testSink;
    // Whether `writing` holds lines a write has left; read without writeLock.
    std::atomic<bool> backlog{false};

    // Set once the process exits: from then on every line is written at once.
    std::atomic<bool> exiting{false};
};

std::atomic<bool> testSinkSet{false};
std::atomic<bool> testTerminal{false};

bool flush(ThreadLines* mine, uint64_t upTo, std::string_view line = {}, uint64_t number = 0,
           bool orLeave = false);

Output& output() {
    static Output* const out = [] {
        auto* made = new Output;
        // Lines that wait when exit() runs are written then; quick paths out of the process
        // (FatalMessage) flush on their own.
        std::atexit([] {
            output().exiting.store(true);
            flush(nullptr, 0);
        });
        return made;
    }();
    return *out;
}

// Past this many bytes left behind, even a write that must not wait waits: a reader that
// never reads cannot make the process hold more.
constexpr size_t kMaxBacklog = 4 * 1024 * 1024;

// Whether `fd` takes a write now. A pipe that does takes a write of up to PIPE_BUF bytes
// whole. A descriptor in error counts as ready: its write fails, and its lines are not kept
// for a reader that is gone.
bool writableNow(int fd) {
    pollfd ready{fd, POLLOUT, 0};
    int n;
    do {
        n = ::poll(&ready, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n != 0;
}

// Writes what `fd` takes and returns how much of `text` is done with. With `wait`, waits for
// room in a descriptor that does not block; without, stops there. A broken standard error has
// nowhere to be reported: its text counts as done.
size_t writeSome(int fd, std::string_view text, bool wait) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait) return done;
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        if (n <= 0) return text.size();
        done += static_cast<size_t>(n);
    }
    return done;
}

// Writes the lines in `writing`: whole lines, at most PIPE_BUF bytes in a call, which a pipe
// never splits or mixes with another process's writes; a longer line goes alone. Without
// `wait`, only while standard error has room; the rest stays for the next write. Called under
// writeLock.
void writeOut(Output& out, bool wait) {
    std::string_view text = out.writing;
    const std::vector<size_t>& ends = out.writingEnds;
    size_t start = 0;
    if (out.testSink) {
        for (size_t end : ends) {
            out.testSink(text.substr(start, end - start));
            start = end;
        }
        out.writing.clear();
        out.writingEnds.clear();
        return;
    }
    wait = wait || text.size() > kMaxBacklog;
    size_t next = 0;  // the first line not in a chunk yet
    while (next < ends.size()) {
        size_t chunkEnd = ends[next++];
        while (next < ends.size() && ends[next] - start <= PIPE_BUF) chunkEnd = ends[next++];
        if (!wait && !writableNow(STDERR_FILENO)) break;
        size_t done = writeSome(STDERR_FILENO, text.substr(start, chunkEnd - start), wait);
        start += done;
        if (start < chunkEnd) break;  // standard error is full; the rest of the line goes next
    }
    // What is written leaves the front; the ends of what stays move with it.
    auto kept = std::upper_bound(out.writingEnds.begin(), out.writingEnds.end(), start);
    out.writingEnds.erase(out.writingEnds.begin(), kept);
    for (size_t& end : out.writingEnds) end -= start;
    out.writing.erase(0, start);
}

constexpr size_t kKeptBatchSize = 64 * 1024;

// Writes every waiting line of every thread, and `line` (numbered `number`) if there is one,
// in the order they were logged. Nothing is done when `mine` has no line up to `upTo` left to
// write: another thread's write took them and has finished.
// With `orLeave`, returns false at once when another thread is writing, leaving the lines, and
// writes only what standard error takes without waiting: the rest goes with the next write.
bool flush(ThreadLines* mine, uint64_t upTo, std::string_view line, uint64_t number, bool orLeave) {
    Output& out = output();
    auto done = [&] {
        return line.empty() && mine != nullptr &&
               mine->written.load(std::memory_order_acquire) >= upTo &&
               !out.backlog.load(std::memory_order_acquire);
    };
    if (done()) return true;
    std::unique_lock writer(out.writeLock, std::defer_lock);
    if (!orLeave) {
        writer.lock();
    } else if (!writer.try_lock()) {
        return false;
    }
    if (done()) return true;
    const uint64_t cut = out.logged.load(std::memory_order_relaxed);
    out.taken.resize(out.threads.size());
    for (size_t i = 0; i < out.threads.size(); ++i) {
        ThreadLines& t = *out.threads[i];
        Output::Taken& into = out.taken[i];
        std::lock_guard lock(t.lock);
        if (t.marks.empty() || t.marks.back().number <= cut) {
            t.text.swap(into.text);
            t.marks.swap(into.marks);
            continue;
        }
        // Lines logged since the counter was read stay for the next write.
        auto after = std::find_if(t.marks.begin(), t.marks.end(),
                                  [cut](const ThreadLines::Mark& m) { return m.number > cut; });
        if (after == t.marks.begin()) continue;
        size_t bytes = std::prev(after)->end;
        into.text.assign(t.text, 0, bytes);
        into.marks.assign(t.marks.begin(), after);
        t.text.erase(0, bytes);
        t.marks.erase(t.marks.begin(), after);
        for (auto& m : t.marks) m.end -= bytes;
    }

    // A few threads at most: the next line is the lowest-numbered first line among them.
    bool lineLeft = !line.empty();
    for (;;) {
        Output::Taken* next = nullptr;
        for (auto& t : out.taken) {
            if (t.next < t.marks.size() &&
                (next == nullptr || t.marks[t.next].number < next->marks[next->next].number)) {
                next = &t;
            }
        }
        if (lineLeft && (next == nullptr || number < next->marks[next->next].number)) {
            out.writing.append(line);
            lineLeft = false;
        } else if (next != nullptr) {
            size_t end = next->marks[next->next].end;
            out.writing.append(next->text, next->start, end - next->start);
            next->start = end;
            ++next->next;
        } else {
            break;
        }
        out.writingEnds.push_back(out.writing.size());
    }
    writeOut(out, !orLeave);
    out.backlog.store(!out.writing.empty(), std::memory_order_release);

    for (size_t i = 0; i < out.taken.size(); ++i) {
        Output::Taken& t = out.taken[i];
        if (!t.marks.empty()) {
            out.threads[i]->written.store(t.marks.back().number, std::memory_order_release);
        }
        t.text.clear();
        t.marks.clear();
        t.next = t.start = 0;
    }
    if (out.writing.empty() && out.writing.capacity() > kKeptBatchSize) {
        std::string().swap(out.writing);
        std::vector<size_t>().swap(out.writingEnds);
    }
    return true;
}

// This thread's waiting lines while it batches (BatchLinesOnThisThread) and the number of the
// last line it logged. Plain values, usable while the thread's objects are being destroyed.
thread_local ThreadLines* mine = nullptr;
thread_local uint64_t lastLogged = 0;

// A batching thread's lines; what waits is written when the thread ends, and lines it logs
// after that go out at once.
struct BatchOfThread {
    ThreadLines lines;
    ~BatchOfThread() {
        flush(&lines, lastLogged);
        Output& out = output();
        std::lock_guard writer(out.writeLock);
        std::erase(out.threads, &lines);
        mine = nullptr;
    }
};

// Numbers `line` and puts it after every line logged before it. Lines of threads that do not
// batch go out at once, with all that waits. A batching thread's `urgent` lines, and lines that
// fill a write, go out with all that waits as far as standard error takes them now: an event
// loop never waits for a slow reader, nor for another thread's write (its next flush takes
// them then).
void emit(std::string_view line, bool urgent) {
    Output& out = output();
    ThreadLines* lines = mine;
    if (lines == nullptr || out.exiting.load(std::memory_order_relaxed)) {
        uint64_t number = out.logged.fetch_add(1, std::memory_order_relaxed) + 1;
        flush(lines, 0, line, number);
        return;
    }
    bool full;
    {
        std::lock_guard appender(lines->lock);
        lastLogged = out.logged.fetch_add(1, std::memory_order_relaxed) + 1;
        lines->text.append(line);
        lines->marks.push_back({lines->text.size(), lastLogged});
        full = lines->text.size() >= PIPE_BUF;
    }
    if (full || urgent) flush(lines, lastLogged, {}, 0, true);
}

bool terminalForm() {
    if (testSinkSet.load(std::memory_order_acquire)) return testTerminal.load();
    static const bool isTty = ::isatty(STDERR_FILENO) == 1;
    return isTty;
}

const char* levelName(Level level) {
    switch (level) {
        case Level::Panic:
            return "panic";
        case Level::Fatal:
            return "fatal";
        case Level::Error:
            return "error";
        case Level::Warning:
            return "warning";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
        case Level::Trace:
            return "trace";
    }
    return "info";
}

const char* levelTag(Level level) {
    switch (level) {
        case Level::Panic:
            return "PANI";
        case Level::Fatal:
            return "FATA";
        case Level::Error:
            return "ERRO";
        case Level::Warning:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBU";
        case Level::Trace:
            return "TRAC";
    }
    return "INFO";
}

int levelColour(Level level) {
    switch (level) {
        case Level::Panic:
        case Level::Fatal:
        case Level::Error:
            return 31;
        case Level::Warning:
            return 33;
        case Level::Info:
            return 36;
        case Level::Debug:
        case Level::Trace:
            return 37;
    }
    return 37;
}

constexpr size_t kLevels = static_cast<size_t>(Level::Trace) + 1;

// A value stays bare only when made of these characters; an empty value is bare too.
constexpr auto bareChars = [] {
    std::array<bool, 256> bare{};
    for (int c = 0; c < 256; ++c) {
        bare[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    }
    return bare;
}();

// Printable ASCII that a quoted text keeps as it is: everything from the blank to "~" but the
// quote and the backslash.
constexpr auto keptChars = [] {
    std::array<bool, 256> kept{};
    for (int c = ' '; c <= '~'; ++c) kept[c] = c != '"' && c != '\\';
    return kept;
}();

bool needsQuoting(std::string_view text) {
    for (unsigned char c : text) {
        if (!bareChars[c]) return true;
    }
    return false;
}

void appendQuoted(std::string& out, std::string_view text);

void appendValue(std::string& out, std::string_view text) {
    if (needsQuoting(text)) {
        appendQuoted(out, text);
    } else {
        out += text;
    }
}

// Decodes one UTF-8 sequence at the start of `text` by the strict rules (no overlong forms, no
// surrogates, nothing above U+10FFFF). Returns the rune and its length, or -1 and 1 for a byte
// that does not start a valid sequence.
std::pair<int32_t, size_t> decodeRune(std::string_view text) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c0 = b(0);
    if (c0 < 0x80) return {c0, 1};
    auto cont = [&](size_t i) { return i < text.size() && (b(i) & 0xC0) == 0x80; };
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (cont(1)) return {((c0 & 0x1F) << 6) | (b(1) & 0x3F), 2};
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        if (cont(1) && cont(2)) {
            int32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
            if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
        }
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (cont(1) && cont(2) && cont(3)) {
            int32_t r =
                ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
            if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
        }
    }
    return {-1, 1};
}

// Runes as Go counts them: an invalid byte counts as one.
size_t runeCount(std::string_view text) {
    size_t count = 0;
    while (!text.empty()) {
        text.remove_prefix(decodeRune(text).second);
        ++count;
    }
    return count;
}

struct RuneRange {
    int32_t lo, hi;
};
constexpr RuneRange printableRanges[] = {
#include "internal/log/printable_ranges.inc"
};

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(int32_t r) {
    auto it = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), r,
                               [](int32_t v, const RuneRange& range) { return v < range.lo; });
    if (it == std::begin(printableRanges)) return false;
    return r <= std::prev(it)->hi;
}

constexpr char lowerHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += lowerHex[(value >> shift) & 0xF];
}

struct LocalTime {
    std::tm tm{};
    long nanos = 0;
};

LocalTime localTime(std::chrono::system_clock::time_point time) {
    LocalTime lt;
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    lt.nanos = static_cast<long>((since - secs).count());
    std::time_t t = static_cast<std::time_t>(secs.count());
    ::localtime_r(&t, &lt.tm);
    return lt;
}

// glibc allocates a zone's name when a conversion first meets it, under a lock of its own that
// thread checkers do not see, and lines hand that name on (FormatTime). Converting once while
// the process starts, before any thread, puts that allocation before every line.
[[maybe_unused]] const LocalTime zoneAtStart = localTime(std::chrono::system_clock::now());

std::string rfc3339(std::chrono::system_clock::time_point time) {
    LocalTime lt = localTime(time);
    return timefmt::Format(timefmt::FromSys(time, std::chrono::seconds(lt.tm.tm_gmtoff)),
                           timefmt::Fraction::None);
}

// What tzset() last set up. A change of TZ shows as a change here; the same zone keeps the
// same values (glibc keeps one copy of each zone name).
struct ZoneKey {
    long offset = 0;
    int daylight = 0;
    const char* standardName = nullptr;
    const char* daylightName = nullptr;
    bool operator==(const ZoneKey&) const = default;
};

ZoneKey currentZone() { return {::timezone, ::daylight, ::tzname[0], ::tzname[1]}; }

// The local time texts of one second, kept per thread: a second is converted and formatted once
// however many lines it has. An offset changes only at a whole second (or through TZ, which the
// zone key catches), so the second and the zone are the whole key. Plain arrays, so that the
// texts stay usable by lines written while the thread's objects are being destroyed.
struct SecondTexts {
    // Room for any int year and the longest level name; the offset of a zone stays below a day.
    static constexpr size_t kRoom = 96;
    struct Text {
        char bytes[kRoom];
        size_t size = 0;
        void assign(std::string_view text) {
            size = std::min(text.size(), kRoom);
            std::copy_n(text.data(), size, bytes);
        }
        std::string_view view() const { return {bytes, size}; }
    };
    bool valid = false;
    std::chrono::seconds second{};
    ZoneKey zone;
    std::array<Text, kLevels> levelled;  // `time="..." level=... msg=`, per level
    Text plainPrefix;                    // "YYYY/MM/DD HH:MM:SS "
};

const SecondTexts& textsOf(std::chrono::system_clock::time_point now) {
    thread_local SecondTexts texts;
    auto second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
    // Read before converting: a zone set up meanwhile makes the next line convert again.
    ZoneKey zone = currentZone();
    if (texts.valid && texts.second == second && texts.zone == zone) return texts;
    std::chrono::system_clock::time_point whole(second);
    std::string stamp = "time=" + Quote(rfc3339(whole)) + " level=";
    for (size_t i = 0; i < kLevels; ++i) {
        texts.levelled[i].assign(stamp + levelName(static_cast<Level>(i)) + " msg=");
    }
    LocalTime lt = localTime(whole);
    texts.plainPrefix.assign(fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ",
                                         lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday,
                                         lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec));
    texts.second = second;
    texts.zone = zone;
    texts.valid = true;
    return texts;
}

// Whether this thread's buffers are gone: a destructor of a thread_local or static object that
// logs after them must not touch them.
thread_local bool threadBuffersGone = false;

// Buffers each thread reuses for its lines. A line written while the thread's buffer is in use
// (by a formatter that logs) gets a buffer of its own.
struct ThreadBuffers {
    fmt::memory_buffer message;
    bool messageInUse = false;
    std::string line;
    bool lineInUse = false;
    ~ThreadBuffers() { threadBuffersGone = true; }
};

// Null once the thread's buffers are destroyed.
ThreadBuffers* threadBuffers() {
    if (threadBuffersGone) return nullptr;
    thread_local ThreadBuffers buffers;
    return &buffers;
}

// Marks a thread's buffer in use for one line. A buffer that grew large for a rare long line is
// let go afterwards rather than kept for the thread's life.
class Claim {
public:
    explicit Claim(bool& inUse) : inUse_(inUse) { inUse_ = true; }
    ~Claim() { inUse_ = false; }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

private:
    bool& inUse_;
};

constexpr size_t kKeptBufferSize = 64 * 1024;

void writeLine(Level level, std::string_view message, std::string& line) {
    metrics::CountLogLine(static_cast<unsigned>(level));
    line.clear();
    if (terminalForm()) {
        if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - processStart)
                        .count();
        fmt::format_to(std::back_inserter(line), "\x1b[{}m{}\x1b[0m[{:04}] ", levelColour(level),
                       levelTag(level), secs);
        line += message;
        // The field is 44 characters wide, counted in runes as a terminal shows them.
        size_t runes = runeCount(message);
        if (runes < 44) line.append(44 - runes, ' ');
        line += " \n";
    } else {
        line +=
            textsOf(std::chrono::system_clock::now()).levelled[static_cast<size_t>(level)].view();
        appendValue(line, message);
        line += '\n';
    }
    emit(line, level <= Level::Warning);
}

// Writes the fraction v / 10^prec without trailing zeros (and without the point when it is
// zero) and returns v / 10^prec, as Go's duration formatting does.
uint64_t appendFraction(std::string& out, uint64_t v, int prec) {
    std::string digits;
    bool significant = false;
    for (int i = 0; i < prec; ++i) {
        uint64_t digit = v % 10;
        significant = significant || digit != 0;
        if (significant) digits += static_cast<char>('0' + digit);
        v /= 10;
    }
    if (significant) {
        digits += '.';
        out.append(digits.rbegin(), digits.rend());
    }
    return v;
}

}  // namespace

void SetLevel(Level level) { currentLevel.store(level); }
Level GetLevel() { return currentLevel.load(); }
bool Enabled(Level level) {
    return static_cast<int>(level) <= static_cast<int>(currentLevel.load());
}

void Write(Level level, std::string_view message) {
    if (!Enabled(level)) return;
    ThreadBuffers* buffers = threadBuffers();
    if (buffers == nullptr || buffers->lineInUse) {
        std::string line;
        writeLine(level, message, line);
        return;
    }
    Claim claim(buffers->lineInUse);
    writeLine(level, message, buffers->line);
    if (buffers->line.capacity() > kKeptBufferSize) std::string().swap(buffers->line);
}

namespace detail {

void WriteFormatted(Level level, fmt::string_view pattern, fmt::format_args args) {
    ThreadBuffers* buffers = threadBuffers();
    if (buffers == nullptr || buffers->messageInUse) {
        Write(level, fmt::vformat(pattern, args));
        return;
    }
    Claim claim(buffers->messageInUse);
    fmt::memory_buffer& message = buffers->message;
    message.clear();
    fmt::vformat_to(std::back_inserter(message), pattern, args);
    Write(level, std::string_view(message.data(), message.size()));
    if (message.capacity() > kKeptBufferSize) {
        message = fmt::memory_buffer();
    }
}

}  // namespace detail

void FatalMessage(std::string_view message) {
    Write(Level::Fatal, message);
    flush(nullptr, 0);
    // Other threads may still be running: end at once instead of running static destructors
    // under them. Standard output may hold the parser's help screen, so flush it first.
    std::fflush(nullptr);
    std::_Exit(1);
}

void PlainMessage(std::string_view message) {
    std::string line(textsOf(std::chrono::system_clock::now()).plainPrefix.view());
    line += message;
    if (line.back() != '\n') line += '\n';
    emit(line, true);
}

void BatchLinesOnThisThread() {
    thread_local BatchOfThread batch;
    if (mine != nullptr) return;
    mine = &batch.lines;
    Output& out = output();
    std::lock_guard writer(out.writeLock);
    out.threads.push_back(mine);
}

void FlushLines() {
    if (mine != nullptr) flush(mine, lastLogged);
}

bool TryFlushLines() { return mine == nullptr || flush(mine, lastLogged, {}, 0, true); }

void SetSinkForTest(Sink sink, bool terminal) {
    // What waited goes where lines went until now.
    flush(nullptr, 0);
    Output& out = output();
    std::lock_guard writer(out.writeLock);
    out.testSink = std::move(sink);
    testTerminal.store(terminal);
    testSinkSet.store(static_cast<bool>(out.testSink), std::memory_order_release);
}

namespace {

// How many bytes at the start of `text` a quoted text keeps as they are. Eight bytes at a time:
// a word is kept whole when no byte is below the blank, above "~", a quote or a backslash.
size_t keptRun(std::string_view text) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    auto hasZero = [](uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    size_t n = 0;
    while (n + 8 <= text.size()) {
        uint64_t w;
        std::memcpy(&w, text.data() + n, 8);
        bool stop = ((w - ones * 0x20) & ~w & highs) != 0 ||  // a byte below 0x20
                    (((w + ones) | w) & highs) != 0 ||        // a byte above 0x7E
                    hasZero(w ^ (ones * '"')) || hasZero(w ^ (ones * '\\'));
        if (stop) break;
        n += 8;
    }
    while (n < text.size() && keptChars[static_cast<unsigned char>(text[n])]) ++n;
    return n;
}

// Runs of printable ASCII are copied at once; only the other runes are looked at one by one.
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    while (!text.empty()) {
        size_t kept = keptRun(text);
        out.append(text.data(), kept);
        text.remove_prefix(kept);
        if (text.empty()) break;
        auto [r, width] = decodeRune(text);
        if (r < 0) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text[0]), 2);
        } else if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (isPrint(r)) {
            out.append(text.substr(0, width));
        } else {
            switch (r) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (r < ' ' || r == 0x7f) {
                        out += "\\x";
                        appendHex(out, static_cast<uint32_t>(r), 2);
                    } else if (r < 0x10000) {
                        out += "\\u";
                        appendHex(out, static_cast<uint32_t>(r), 4);
                    } else {
                        out += "\\U";
                        appendHex(out, static_cast<uint32_t>(r), 8);
                    }
            }
        }
        text.remove_prefix(width);
    }
    out += '"';
}

}  // namespace

std::string Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    appendQuoted(out, text);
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
    std::string offset = fmt::format("{}{:02}{:02}", sign, a / 3600, (a % 3600) / 60);
    // A zone without an abbreviation is named by its offset.
    std::string zone = lt.tm.tm_zone && *lt.tm.tm_zone ? lt.tm.tm_zone : offset;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", lt.tm.tm_year + 1900,
                       lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec,
                       frac, offset, zone);
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
    int64_t d = duration.count();
    bool negative = d < 0;
    // Unsigned arithmetic so that the most negative duration has a magnitude too.
    uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    std::string sign = negative ? "-" : "";
    std::string frac;
    if (u < 1000000000ULL) {
        // Below a second the largest fitting sub-second unit is used: "1.5µs", "500ms".
        if (u == 0) return "0s";
        if (u < 1000ULL) return fmt::format("{}{}ns", sign, u);
        if (u < 1000000ULL) {
            uint64_t whole = appendFraction(frac, u, 3);
            return fmt::format("{}{}{}\u00b5s", sign, whole, frac);
        }
        uint64_t whole = appendFraction(frac, u, 6);
        return fmt::format("{}{}{}ms", sign, whole, frac);
    }
    uint64_t secs = appendFraction(frac, u, 9);
    uint64_t minutes = secs / 60;
    uint64_t hours = minutes / 60;
    if (hours > 0) return fmt::format("{}{}h{}m{}{}s", sign, hours, minutes % 60, secs % 60, frac);
    if (minutes > 0) return fmt::format("{}{}m{}{}s", sign, minutes, secs % 60, frac);
    return fmt::format("{}{}{}s", sign, secs, frac);
}

}  // namespace vesk::log
