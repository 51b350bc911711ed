#pragma once

// The Prometheus text exposition (format 0.0.4) of what the server counts: the per-thread
// counters summed at scrape time, the caches' fill read at scrape time, the standard process
// metrics and vesk_build_info.

#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <functional>
#include <memory>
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

// The families of `totals` and `caches` (the counted part of a scrape), in a fixed order.
std::vector<prometheus::MetricFamily> CountedFamilies(const Totals& totals,
                                                      const std::vector<CacheUsage>& caches,
                                                      const std::vector<std::string>& cacheNames);

// The standard process families (memory, descriptors, CPU time, start time) from /proc.
std::vector<prometheus::MetricFamily> ProcessFamilies();

// Renders families in the text format.
std::string Serialize(const std::vector<prometheus::MetricFamily>& families);

class Exposition {
public:
    Exposition(std::string version, std::vector<CacheSource> caches);

    // A whole scrape. Thread-safe.
    std::string Scrape() const;

private:
    std::shared_ptr<prometheus::Registry> registry_;
    std::vector<CacheSource> caches_;
};

}  // namespace vesk::metrics
