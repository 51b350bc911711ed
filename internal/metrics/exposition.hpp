#pragma once

// The Prometheus text exposition (format 0.0.4) of what the server counts: the per-thread
// counters summed at scrape time, the caches' fill read at scrape time, the standard process
// metrics and vesk_build_info.

#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/metrics/metrics.hpp"

namespace vesk::metrics {

// How full a cache with a budget is now.
struct CacheUsage {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::uint64_t budgetBytes = 0;
};

// A cache to report, by the name of its `cache` label; `read` runs on the scraping thread and
// must not take a lock that requests take.
struct CacheSource {
    std::string name;
    std::function<CacheUsage()> read;
};

// How much of the ACME order budget is used, each count with its limit.
struct OrderBudgetUsage {
    std::uint64_t orders = 0;  // of the account, in the last 3 hours
    std::uint64_t ordersLimit = 0;
    std::uint64_t domainCertificates = 0;  // of the busiest registered domain, in the last week
    std::uint64_t domainCertificatesLimit = 0;
};

// The certificates a handshake can be given (the fallback not among them).
struct CertificateUsage {
    std::uint64_t count = 0;
    // Seconds since the epoch at which the first of them expires; 0 when there is none.
    double soonestExpiry = 0;
    std::optional<OrderBudgetUsage> budget;  // none without ACME
};

// Read on the scraping thread; must not take a lock that handshakes take. Empty (or nullopt):
// no certificates to report (TLS off, or the store not loaded yet).
using CertificateSource = std::function<std::optional<CertificateUsage>()>;

// The families of `totals`, `caches` and `certificates` (the counted part of a scrape), in a
// fixed order.
std::vector<prometheus::MetricFamily> CountedFamilies(
    const Totals& totals, const std::vector<CacheUsage>& caches,
    const std::vector<std::string>& cacheNames,
    const std::optional<CertificateUsage>& certificates = std::nullopt);

// The standard process families (memory, descriptors, CPU time, start time) from /proc.
std::vector<prometheus::MetricFamily> ProcessFamilies();

// Renders families in the text format.
std::string Serialize(const std::vector<prometheus::MetricFamily>& families);

class Exposition {
public:
    Exposition(std::string version, std::vector<CacheSource> caches,
               CertificateSource certificates = {});

    // A whole scrape. Thread-safe.
    std::string Scrape() const;

private:
    std::shared_ptr<prometheus::Registry> registry_;
    std::vector<CacheSource> caches_;
    CertificateSource certificates_;
};

}  // namespace vesk::metrics
