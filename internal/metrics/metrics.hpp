#pragma once

// What the server counts, kept per thread and summed only when someone asks (a scrape): each
// thread adds to cells of its own with a plain load and store, so counting adds no shared write
// and no locked instruction to a request. Every label is a fixed enum resolved to its cell at
// compile time; nothing is allocated to count. Callable from any thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vesk::metrics {

enum class Protocol : std::uint8_t { Http1, Http2 };
inline constexpr std::size_t kProtocols = 2;

// How a page was served from (or past) the page cache.
enum class PageOutcome : std::uint8_t {
    HitNotModified,  // cached, and Gitea answered 304 to the revalidation
    HitGiteaFailed,  // cached, served while Gitea could not be asked
    MissDownloaded,  // downloaded into the cache
    Streamed,        // too large to cache: passed on as it arrived
    NotFound,        // no such file
};
inline constexpr std::size_t kPageOutcomes = 5;

enum class GiteaKind : std::uint8_t { Version, Repository, Raw };
inline constexpr std::size_t kGiteaKinds = 3;

enum class GiteaOutcome : std::uint8_t {
    Ok,
    NotModified,
    NotFound,
    OtherStatus,
    TimedOut,
    ConnectFailed
};
inline constexpr std::size_t kGiteaOutcomes = 6;

// Why the server closed a client connection itself.
enum class Limit : std::uint8_t {
    RequestHead,  // the request head did not arrive in time
    KeepAlive,    // idle past the keep-alive limit
    Handshake,    // the peer's part of a TLS handshake took too long
    Http2Idle,    // an HTTP/2 connection without streams, idle too long
    Send,         // the client took no reply bytes for too long
    Shed,         // given up so that an accept finds a descriptor
};
inline constexpr std::size_t kLimits = 6;

enum class Handshake : std::uint8_t {
    Full,
    Resumed,
    FailedPeer,         // the peer went away or timed out during it
    FailedProtocol,     // the peer sent something TLS refuses
    FailedCertificate,  // no certificate could be chosen for it
    PlainHttp,          // plain HTTP arrived on the TLS port
};
inline constexpr std::size_t kHandshakes = 6;

// The logger's levels, panic (0) to trace (6).
inline constexpr std::size_t kLogLevels = 7;

// The upper bounds, in seconds, of the duration histograms' buckets (+Inf follows).
inline constexpr std::array<double, 14> kDurationBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

void CountRequest(Protocol protocol, bool tls, unsigned status,
                  std::chrono::steady_clock::duration took);
void CountBytesSent(Protocol protocol, std::uint64_t bytes);
void CountPage(PageOutcome outcome);
void CountGitea(GiteaKind kind, GiteaOutcome outcome, std::chrono::steady_clock::duration took);
void CountClosed(Limit limit);
void CountHandshake(Handshake outcome);
// `level` as the logger numbers it; out of range is ignored.
void CountLogLine(unsigned level);

// A histogram's samples: counts per bucket (not cumulative; the last is +Inf), their number and
// the sum of their durations.
struct Histogram {
    std::array<std::uint64_t, kDurationBounds.size() + 1> buckets{};
    std::uint64_t count = 0;
    std::uint64_t sumNanoseconds = 0;
};

// Everything counted so far by every thread.
struct Totals {
    // [protocol][tls][status class 1xx..5xx, the last also for anything outside]
    std::array<std::array<std::array<std::uint64_t, 5>, 2>, kProtocols> requests{};
    std::array<Histogram, kProtocols> requestDuration{};
    std::array<std::uint64_t, kProtocols> bytesSent{};
    std::array<std::uint64_t, kPageOutcomes> pages{};
    std::array<std::array<std::uint64_t, kGiteaOutcomes>, kGiteaKinds> gitea{};
    std::array<Histogram, kGiteaKinds> giteaDuration{};
    std::array<std::uint64_t, kLimits> closed{};
    std::array<std::uint64_t, kHandshakes> handshakes{};
    std::array<std::uint64_t, kLogLevels> logLines{};
};

// Sums every thread's cells. Takes only the lock that threads take when they first count and
// when they end, never one a request takes.
Totals Sum();

}  // namespace vesk::metrics
