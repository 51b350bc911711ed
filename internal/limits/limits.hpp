#pragma once

// The time limits and memory budgets of the server, one place for all of them. Each has a
// default chosen for a shared production server and an environment variable that changes it
// (read once, at start; an invalid value stops the start with a message naming the variable).
// Durations are written "250ms", "10s", "2m", "1h" or as plain seconds ("0.5"); sizes in bytes,
// optionally with a binary suffix "K", "M" or "G"; counts as whole numbers from 1.

#include <chrono>
#include <cstdint>
#include <functional>

#include "internal/cidr/cidr.hpp"
#include "internal/error/error.hpp"

namespace vesk::limits {

using Duration = std::chrono::milliseconds;

struct Limits {
    // --- clients ---
    // A request head must arrive whole within this, counted from its first byte, and for the
    // first request of a connection from the accept.
    Duration requestHead = std::chrono::seconds(60);  // VESK_REQUEST_HEAD_TIMEOUT
    // A keep-alive connection may wait this long for its next request.
    Duration keepAliveIdle = std::chrono::seconds(75);  // VESK_KEEPALIVE_TIMEOUT
    // The peer's part of a TLS handshake (not the time spent obtaining a certificate).
    Duration tlsHandshake = std::chrono::seconds(60);  // VESK_TLS_HANDSHAKE_TIMEOUT
    // An HTTP/2 connection without open streams is closed after this.
    Duration http2Idle = std::chrono::seconds(75);  // VESK_HTTP2_IDLE_TIMEOUT
    // A client that takes none of a reply's bytes for this long is dropped.
    Duration send = std::chrono::seconds(60);  // VESK_SEND_TIMEOUT
    // On a stop, the connections still open this long after it began are closed.
    Duration drain = std::chrono::seconds(30);  // VESK_DRAIN_TIMEOUT
    // The load balancers that put a PROXY header before what their clients send; from these
    // peers every connection must start with one, and its address is the client's. Empty:
    // none is read, from anyone.
    cidr::Ranges proxyProtocolFrom;  // VESK_PROXY_PROTOCOL_FROM

    // --- Gitea page downloads ---
    Duration giteaHead = std::chrono::seconds(10);      // VESK_GITEA_HEAD_TIMEOUT
    Duration giteaBodyIdle = std::chrono::seconds(10);  // VESK_GITEA_BODY_TIMEOUT
    Duration giteaDownload = std::chrono::minutes(10);  // VESK_GITEA_DOWNLOAD_TIMEOUT
    // Connections to one Gitea origin, per event loop: open at once (a request beyond them
    // waits for one, within its head time limit), kept idle for reuse, and how long an idle
    // one is kept (well below the keep-alive time of Gitea's own server).
    uint64_t giteaConnections = 64;                 // VESK_GITEA_CONNECTIONS
    uint64_t giteaIdleConnections = 16;             // VESK_GITEA_IDLE_CONNECTIONS
    Duration giteaIdle = std::chrono::seconds(30);  // VESK_GITEA_IDLE_TIMEOUT

    // --- memory ---
    // File content held by the page cache; default a quarter of MemoryAvailable().
    uint64_t pageCacheBytes = 0;  // VESK_PAGE_CACHE_BYTES
    // The largest file the page cache keeps; larger ones are passed on as they arrive.
    // Default 1/64 of pageCacheBytes.
    uint64_t pageFileBytes = 0;  // VESK_PAGE_FILE_BYTES
    // Repository resolutions held.
    uint64_t resolutionCacheBytes = 64ull << 20;  // VESK_RESOLUTION_CACHE_BYTES
    // Each of the two DNS answer caches.
    uint64_t dnsCacheBytes = 16ull << 20;  // VESK_DNS_CACHE_BYTES
    // The answers on which names may order certificates.
    uint64_t gateCacheBytes = 4ull << 20;  // VESK_GATE_CACHE_BYTES

    // --- certificate orders ---
    // The pause after a failed order for a name, doubled per further failure up to the longest.
    Duration orderBackoff = std::chrono::minutes(1);   // VESK_ORDER_BACKOFF
    Duration orderBackoffMax = std::chrono::hours(1);  // VESK_ORDER_BACKOFF_MAX

    // --- the ACME authority's limits, kept below Let's Encrypt's (300 and 50) ---
    // Orders the account places in any 3 hours.
    uint64_t acmeOrdersPer3h = 250;  // VESK_ACME_ORDERS_PER_3H
    // Certificates one registered domain gets in any week.
    uint64_t acmeNewCertsPerWeek = 40;  // VESK_ACME_NEW_CERTS_PER_WEEK
};

// Looks a variable up; null when it is not set.
using Getenv = std::function<const char*(const char*)>;

// The limits with every variable that `getenv` finds applied; an error names the variable.
Result<Limits> Read(const Getenv& getenv, uint64_t memoryAvailable);

// The limits without any variable set, for `memoryAvailable` bytes.
Limits Defaults(uint64_t memoryAvailable);

// The limits the process environment sets, for MemoryAvailable(). The server reads them once
// at start and hands them to what needs them.
Result<Limits> Load();

// The memory this process may use: the cgroup's limit when one is set, else physical memory.
uint64_t MemoryAvailable();

Result<Duration> ParseDuration(const char* text);
Result<uint64_t> ParseBytes(const char* text);
// A whole number from 1 to a million.
Result<uint64_t> ParseCount(const char* text);

}  // namespace vesk::limits
