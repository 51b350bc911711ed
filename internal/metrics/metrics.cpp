/*
 * Turns each counted event into a word index within Totals and adds to that word in the calling
 * thread's own block. Blocks belong to a process-wide list; a thread borrows one at its first
 * count and gives it back when it ends. Sum adds the blocks word by word and copies the result
 * into a Totals. The index arithmetic must therefore follow the order and dimensions of the arrays
 * in Totals.
 */
#include "internal/metrics/metrics.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk::metrics {

namespace {

// Totals is nothing but 64-bit words, so one thread's cells are as many atomic words, laid out
// alike, and a sum copies straight into a Totals.
static_assert(std::is_trivially_copyable_v<Totals> && sizeof(Totals) % sizeof(std::uint64_t) == 0);
constexpr std::size_t kWords = sizeof(Totals) / sizeof(std::uint64_t);
constexpr std::size_t kHistogramWords = sizeof(Histogram) / sizeof(std::uint64_t);

// Converts an offset in bytes to an index in words: bytesSent follows 20 words of requests and two
// histograms of 17, so its offset 432 gives word 54.
constexpr std::size_t word(std::size_t byteOffset) { return byteOffset / sizeof(std::uint64_t); }

struct Cells {
    std::array<std::atomic<std::uint64_t>, kWords> words{};
};

// Every thread's cells, kept after the thread ends (its counts stay in the sums) and handed to
// the next new thread, so the number of blocks never exceeds the most threads alive at once.
struct AllCells {
    std::mutex lock;
    // Held by pointer so that a block keeps its address when the vector grows; threads write
    // through that address without the lock.
    std::vector<std::unique_ptr<Cells>> blocks;
    std::vector<Cells*> unused;
};

AllCells& allCells() {
    // Never destroyed: threads may still count while the process exits.
    static AllCells* all = new AllCells;
    return *all;
}

struct ThreadCells {
    Cells* cells;
    ThreadCells() {
        AllCells& all = allCells();
        std::lock_guard guard(all.lock);
        if (all.unused.empty()) {
            all.blocks.push_back(std::make_unique<Cells>());
            cells = all.blocks.back().get();
        } else {
            // Not zeroed: the ended thread's counts are still part of every sum, and the new owner
            // adds on top. Passing the block on under the lock also lets the new owner see the
            // last relaxed stores of the old one.
            cells = all.unused.back();
            all.unused.pop_back();
        }
    }
    ~ThreadCells() {
        AllCells& all = allCells();
        std::lock_guard guard(all.lock);
        all.unused.push_back(cells);
    }
};

// Constructed at a thread's first count, so only that count and the thread's end take the lock.
thread_local ThreadCells threadCells;

// Only the owning thread writes its cells: a plain load and store, no locked instruction.
void add(std::size_t index, std::uint64_t n = 1) {
    std::atomic<std::uint64_t>& cell = threadCells.cells->words[index];
    cell.store(cell.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// `histogram` is the word index of a Histogram in Totals. lower_bound finds the first bound not
// below the sample, so 3 ms falls in bucket 3 (up to 0.005 s), and a sample above the last bound
// gets index 14, the +Inf bucket.
void observe(std::size_t histogram, std::chrono::steady_clock::duration took,
             const std::array<double, kBuckets>& bounds = kDurationBounds) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    const double seconds = static_cast<double>(nanoseconds) / 1e9;
    const std::size_t bucket = static_cast<std::size_t>(
        std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
    add(histogram + word(offsetof(Histogram, buckets)) + bucket);
    add(histogram + word(offsetof(Histogram, count)));
    // A negative duration adds nothing here; cast unclamped, it would add nearly 2^64.
    add(histogram + word(offsetof(Histogram, sumNanoseconds)),
        static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)));
}

}  // namespace

void CountRequest(Protocol protocol, bool tls, unsigned status,
                  std::chrono::steady_clock::duration took) {
    const std::size_t p = static_cast<std::size_t>(protocol);
    const std::size_t statusClass = status >= 100 && status < 500 ? status / 100 - 1 : 4;
    // Flattens [protocol][tls][class] in row order: a 404 over HTTP/2 with TLS lands at (1 * 2 +
    // 1) * 5 + 3 = 18.
    add(word(offsetof(Totals, requests)) + (p * 2 + (tls ? 1 : 0)) * 5 + statusClass);
    observe(word(offsetof(Totals, requestDuration)) + p * kHistogramWords, took);
}

void CountBytesSent(Protocol protocol, std::uint64_t bytes) {
    add(word(offsetof(Totals, bytesSent)) + static_cast<std::size_t>(protocol), bytes);
}

void CountPage(PageOutcome outcome) {
    add(word(offsetof(Totals, pages)) + static_cast<std::size_t>(outcome));
}

void CountGitea(GiteaKind kind, GiteaOutcome outcome, std::chrono::steady_clock::duration took) {
    const std::size_t k = static_cast<std::size_t>(kind);
    add(word(offsetof(Totals, gitea)) + k * kGiteaOutcomes + static_cast<std::size_t>(outcome));
    observe(word(offsetof(Totals, giteaDuration)) + k * kHistogramWords, took);
}

void CountClosed(Limit limit) {
    add(word(offsetof(Totals, closed)) + static_cast<std::size_t>(limit));
}

void CountHandshake(Handshake outcome) {
    add(word(offsetof(Totals, handshakes)) + static_cast<std::size_t>(outcome));
}

void CountSelection(Selection outcome) {
    add(word(offsetof(Totals, selections)) + static_cast<std::size_t>(outcome));
}

void CountIssuance(Issuance outcome, std::chrono::steady_clock::duration took) {
    add(word(offsetof(Totals, issuances)) + static_cast<std::size_t>(outcome));
    observe(word(offsetof(Totals, issuanceDuration)), took, kIssuanceBounds);
}

void CountOrderRefused() { add(word(offsetof(Totals, ordersRefused))); }

void ConnectionEntered(ConnectionState state) {
    add(word(offsetof(Totals, connections)) + static_cast<std::size_t>(state));
}

// Must name the state that was entered, or one gauge stays too high and another wraps. A cell at
// 2^64 - 1 and another at 1 add up to 0.
void ConnectionLeft(ConnectionState state) {
    add(word(offsetof(Totals, connections)) + static_cast<std::size_t>(state),
        ~std::uint64_t{0});  // minus one, modulo 2^64
}

void CountGoaway(std::uint32_t code) {
    // Codes 0 to 13 keep their own cell; 14 and above share the last.
    add(word(offsetof(Totals, goaways)) + std::min<std::size_t>(code, kHttp2Codes - 1));
}

void CountStreamReset(std::uint32_t code) {
    add(word(offsetof(Totals, streamResets)) + std::min<std::size_t>(code, kHttp2Codes - 1));
}

void CountLogLine(unsigned level) {
    // logLines ends Totals, so a larger level would index past the thread's words.
    if (level < kLogLevels) {
        add(word(offsetof(Totals, logLines)) + level);
    }
}

Totals Sum() {
    std::array<std::uint64_t, kWords> sums{};
    AllCells& all = allCells();
    {
        std::lock_guard guard(all.lock);
        for (const auto& block : all.blocks) {
            for (std::size_t i = 0; i < kWords; ++i) {
                // Owners keep counting meanwhile: each word is read whole, but the words are not
                // one snapshot, so a histogram's count may briefly differ from the sum of its
                // buckets.
                sums[i] += block->words[i].load(std::memory_order_relaxed);
            }
        }
    }
    Totals totals;
    std::memcpy(&totals, sums.data(), sizeof totals);
    return totals;
}

}  // namespace vesk::metrics
