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

// What was asked of Gitea: its version, a repository, a file, or whether an owner exists.
enum class GiteaKind : std::uint8_t { Version, Repository, Raw, Owner };
inline constexpr std::size_t kGiteaKinds = 4;

enum class GiteaOutcome : std::uint8_t {
    Ok,
    NotModified,
    NotFound,
    OtherStatus,
    TimedOut,
    ConnectFailed
};
inline constexpr std::size_t kGiteaOutcomes = 6;

// The outcome of an answer whose head arrived with `status`.
constexpr GiteaOutcome GiteaOutcomeOf(long status) {
    if (status == 304) return GiteaOutcome::NotModified;
    if (status == 404) return GiteaOutcome::NotFound;
    if (status >= 200 && status <= 299) return GiteaOutcome::Ok;
    return GiteaOutcome::OtherStatus;
}

// Why the server closed a client connection itself.
enum class Limit : std::uint8_t {
    RequestHead,  // the request head did not arrive in time
    KeepAlive,    // idle past the keep-alive limit
    Handshake,    // the peer's part of a TLS handshake took too long
    Http2Idle,    // an HTTP/2 connection without streams, idle too long
    Send,         // the client took no reply bytes for too long
    Shed,         // given up so that an accept finds a descriptor
    ProxyHeader,  // a balancer's connection without a valid PROXY header
};
inline constexpr std::size_t kLimits = 7;

enum class Handshake : std::uint8_t {
    Full,
    Resumed,
    FailedPeer,         // the peer went away or timed out during it
    FailedProtocol,     // the peer sent something TLS refuses
    FailedCertificate,  // no certificate could be chosen for it
    PlainHttp,          // plain HTTP arrived on the TLS port
};
inline constexpr std::size_t kHandshakes = 6;

// What a handshake's certificate choice gave, one count per choice.
enum class Selection : std::uint8_t {
    StoredValid,  // a stored certificate still valid
    Obtained,     // a certificate ordered for it and issued
    NotOurs,      // the fallback: the name is not one this server serves
    Locked,       // what is stored (or the fallback): another handshake orders it
    BackedOff,    // what is stored (or the fallback): orders for it paused after failures
    Refused,      // what is stored (or the fallback): no site behind the name
    Failed,       // the fallback: the order failed
    Stopping,     // what is stored (or the fallback): the server stops, no order starts
};
inline constexpr std::size_t kSelections = 8;

enum class Issuance : std::uint8_t { Succeeded, Failed };
inline constexpr std::size_t kIssuances = 2;

// What a client connection waits for or does now.
enum class ConnectionState : std::uint8_t {
    Handshake,  // its TLS handshake, the certificate choice included
    Request,    // a request: its head, its handler, its reply
    Idle,       // between requests, kept alive
    Http2,      // an HTTP/2 connection, with streams or without
};
inline constexpr std::size_t kConnectionStates = 4;

// The HTTP/2 error codes a GOAWAY or RST_STREAM carries (NO_ERROR 0 to HTTP_1_1_REQUIRED 13);
// the last cell takes codes outside them.
inline constexpr std::size_t kHttp2Codes = 15;

// The logger's levels, panic (0) to trace (6).
inline constexpr std::size_t kLogLevels = 7;

// The upper bounds, in seconds, of the duration histograms' buckets (+Inf follows).
inline constexpr std::size_t kBuckets = 14;
inline constexpr std::array<double, kBuckets> kDurationBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// The same for certificate issuances, which take seconds to minutes.
inline constexpr std::array<double, kBuckets> kIssuanceBounds = {0.5, 1,  2,  3,  5,  7.5, 10,
                                                                 15,  20, 30, 45, 60, 120, 300};

void CountRequest(Protocol protocol, bool tls, unsigned status,
                  std::chrono::steady_clock::duration took);
void CountBytesSent(Protocol protocol, std::uint64_t bytes);
void CountPage(PageOutcome outcome);
void CountGitea(GiteaKind kind, GiteaOutcome outcome, std::chrono::steady_clock::duration took);
void CountClosed(Limit limit);
void CountHandshake(Handshake outcome);
void CountSelection(Selection outcome);
void CountIssuance(Issuance outcome, std::chrono::steady_clock::duration took);
// An order the order budget refused before it reached the authority.
void CountOrderRefused();
// A connection entered or left a state; both on the connection's own thread, so each thread's
// cells hold its own connections and their sum is the number open.
void ConnectionEntered(ConnectionState state);
void ConnectionLeft(ConnectionState state);
void CountGoaway(std::uint32_t code);
void CountStreamReset(std::uint32_t code);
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
    std::array<std::uint64_t, kSelections> selections{};
    std::array<std::uint64_t, kIssuances> issuances{};
    Histogram issuanceDuration{};
    std::uint64_t ordersRefused = 0;
    // Open now: entries less exits, summed modulo 2^64, so a thread's own cell may wrap below
    // zero (its connections ended after another thread's took over the cell) and the sum is
    // still right.
    std::array<std::uint64_t, kConnectionStates> connections{};
    std::array<std::uint64_t, kHttp2Codes> goaways{};
    std::array<std::uint64_t, kHttp2Codes> streamResets{};
    std::array<std::uint64_t, kLogLevels> logLines{};
};

// Sums every thread's cells. Takes only the lock that threads take when they first count and
// when they end, never one a request takes.
Totals Sum();

}  // namespace vesk::metrics
