/*
 * Builds the text a Prometheus scrape receives. A scrape starts in Scrape, which has Counted sum
 * the counters and read the cache and certificate callbacks, and passes those plain values to
 * CountedFamilies. The registry's build gauge and the figures ProcessFamilies takes from the
 * operating system are appended, and Serialize renders the lot. The small add helpers turn one
 * number or histogram into one sample of a family, and the name tables supply the label values.
 * Since the counters are summed at the scrape, there is no second copy to keep in step.
 */
#include "internal/metrics/exposition.hpp"

#include <dirent.h>
#include <prometheus/collectable.h>
#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string_view>

namespace vesk::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The position of a name in these tables is the index of its counter in Totals, so a new
// enumerator needs its name at the same position. A table longer than its count does not compile,
// but a shorter one does: the remaining names are empty and the samples carry an empty label
// value.
constexpr std::array<std::string_view, kProtocols> kProtocolNames = {"http1", "http2"};
// The class sits at its first digit less one, so a 2xx reply is counted at index 1 and a 5xx reply
// at index 4.
constexpr std::array<std::string_view, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr std::array<std::string_view, kPageOutcomes> kPageOutcomeNames = {
    "hit_not_modified", "hit_gitea_failed", "miss_downloaded", "streamed", "not_found"};
constexpr std::array<std::string_view, kGiteaKinds> kGiteaKindNames = {"version", "repository",
                                                                       "raw", "owner"};
constexpr std::array<std::string_view, kGiteaOutcomes> kGiteaOutcomeNames = {
    "2xx", "304", "404", "other_status", "timed_out", "connect_failed"};
constexpr std::array<std::string_view, kLimits> kLimitNames = {
    "request_head", "keepalive", "tls_handshake", "http2_idle", "send", "shed", "proxy_header"};
constexpr std::array<std::string_view, kHandshakes> kHandshakeNames = {
    "full", "resumed", "failed_peer", "failed_protocol", "failed_certificate", "plain_http"};
// The fallback_ prefix groups the outcomes in which no certificate of the name's own was stored or
// obtained, so a query can match them with one pattern. The words are label values that dashboards
// and alerts may refer to; renaming one starts a new series.
constexpr std::array<std::string_view, kSelections> kSelectionNames = {
    "stored_valid",        "obtained",         "fallback_not_ours", "fallback_locked",
    "fallback_backed_off", "fallback_refused", "fallback_failed",   "fallback_stopping"};
constexpr std::array<std::string_view, kIssuances> kIssuanceNames = {"succeeded", "failed"};
constexpr std::array<std::string_view, kConnectionStates> kConnectionStateNames = {
    "handshake", "request", "idle", "http2"};
// Indexed by the numeric HTTP/2 error code, from 0 for no_error to 13 for http_1_1_required. The
// last slot, 14, gathers the codes outside that range, so a new name must go before it and not
// after.
constexpr std::array<std::string_view, kHttp2Codes> kHttp2CodeNames = {"no_error",
                                                                       "protocol_error",
                                                                       "internal_error",
                                                                       "flow_control_error",
                                                                       "settings_timeout",
                                                                       "stream_closed",
                                                                       "frame_size_error",
                                                                       "refused_stream",
                                                                       "cancel",
                                                                       "compression_error",
                                                                       "connect_error",
                                                                       "enhance_your_calm",
                                                                       "inadequate_security",
                                                                       "http_1_1_required",
                                                                       "other"};
// Severest first: index 0 is panic, index 2 is error and index 6 is trace.
constexpr std::array<std::string_view, kLogLevels> kLogLevelNames = {
    "panic", "fatal", "error", "warning", "info", "debug", "trace"};

using Labels = std::vector<ClientMetric::Label>;

// Starts a family without samples; the add helpers append to it afterwards. The type has to match
// the helper used, because the serializer picks the field of the sample to print by the family's
// type, and a gauge value put in a counter family would print as 0.
MetricFamily family(std::string name, std::string help, MetricType type) {
    return MetricFamily{std::move(name), std::move(help), type, {}};
}

// Prometheus values are doubles, so a count is exact up to 2^53 and rounded to a nearby
// representable number beyond that.
void addCounter(MetricFamily& f, Labels labels, std::uint64_t value) {
    ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = static_cast<double>(value);
    f.metric.push_back(std::move(m));
}

void addGauge(MetricFamily& f, Labels labels, double value) {
    ClientMetric m;
    m.label = std::move(labels);
    m.gauge.value = value;
    f.metric.push_back(std::move(m));
}

// Turns per-bucket counts into the cumulative ones Prometheus expects, where a bucket holds the
// observations at or below its bound. Counts of 1 in the first bucket, 2 in the eighth and 1 past
// the last bound come out as 1 up to the seventh, 3 from the eighth on, and 4 at infinity. The
// bounds must be the ones the histogram was filled with, or the observations appear under the
// wrong limits.
void addHistogram(MetricFamily& f, Labels labels, const Histogram& h,
                  const std::array<double, kBuckets>& bounds = kDurationBounds) {
    ClientMetric m;
    m.label = std::move(labels);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < h.buckets.size(); ++i) {
        cumulative += h.buckets[i];
        // The buckets have one slot more than the bounds, for observations above the last bound;
        // that slot gets infinity as its limit.
        const double bound =
            i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity();
        m.histogram.bucket.push_back({cumulative, bound});
    }
    // The count is taken from the histogram's own field and not from the running total, so whoever
    // fills a histogram must keep the field equal to the sum of its buckets.
    m.histogram.sample_count = h.count;
    // Durations are added up as whole nanoseconds and become seconds only here: 30,250,000,000 is
    // reported as 30.25.
    m.histogram.sample_sum = static_cast<double>(h.sumNanoseconds) / 1e9;
    f.metric.push_back(std::move(m));
}

ClientMetric::Label label(std::string_view name, std::string_view value) {
    return {std::string(name), std::string(value)};
}

// Sums the threads' counters when Prometheus asks, so no count is ever kept in the registry.
class Counted : public prometheus::Collectable {
public:
    // Keeps references to the arguments, so both must outlive the object. Scrape meets this by
    // passing its own members to a temporary that is gone at the end of the statement.
    Counted(const std::vector<CacheSource>& caches, const CertificateSource& certificates)
        : caches_(caches), certificates_(certificates) {}

    // Usage and names are filled in the same pass, so that index i means the same cache in both.
    // An empty certificate callback is tested before the call, as calling an empty std::function
    // throws; it then counts as having no certificates to report.
    std::vector<MetricFamily> Collect() const override {
        std::vector<CacheUsage> usage;
        std::vector<std::string> names;
        for (const CacheSource& cache : caches_) {
            usage.push_back(cache.read());
            names.push_back(cache.name);
        }
        return CountedFamilies(Sum(), usage, names, certificates_ ? certificates_() : std::nullopt);
    }

private:
    const std::vector<CacheSource>& caches_;
    const CertificateSource& certificates_;
};

// The fields of /proc/self/stat after the command name, which may itself hold spaces.
std::vector<std::string> statFields() {
    std::ifstream in("/proc/self/stat");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    // Searches for the last parenthesis because the command name may contain one itself. From "12
    // (my) app) S 1" the rest is " S 1", which gives the fields "S" and "1"; the first parenthesis
    // would have left "app)" as field 0 and shifted the others. An unreadable file has no
    // parenthesis and yields no fields, which the caller has to check for.
    const auto end = line.rfind(')');
    if (end == std::string::npos) {
        return fields;
    }
    std::istringstream rest(line.substr(end + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

// The boot time in seconds since the epoch, from the btime line of /proc/stat, or 0 if that line
// cannot be found. The start time of a process is given relative to boot, so it needs this to
// become a date.
double bootTimeSeconds() {
    std::ifstream in("/proc/stat");
    for (std::string key; in >> key;) {
        if (key == "btime") {
            double btime = 0;
            in >> btime;
            return btime;
        }
        // Drops the rest of a line whose key is not the wanted one; otherwise its numbers would be
        // read as keys in turn.
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

// Counts the entries of /proc/self/fd, one per open descriptor, passing over "." and "..". Opening
// the directory takes a descriptor that is listed too, hence the one subtracted at the end: with 3
// descriptors open before the call, the loop counts 4 and the result is 3.
double openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    double count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

}  // namespace

// Works from its arguments alone and reads no live state, which lets a test hand in chosen totals.
// The families appear in the order they are pushed. Counters are written for all label
// combinations, including those still at 0, so a series exists before its first event and a rate
// over it has a starting point. The two cache vectors go by the same index, so there must be a
// name for each usage.
std::vector<MetricFamily> CountedFamilies(const Totals& totals,
                                          const std::vector<CacheUsage>& caches,
                                          const std::vector<std::string>& cacheNames,
                                          const std::optional<CertificateUsage>& certificates) {
    std::vector<MetricFamily> out;

    auto requests =
        family("vesk_http_requests_total", "Requests answered, by protocol, TLS and status class.",
               MetricType::Counter);
    auto duration = family("vesk_http_request_duration_seconds",
                           "Time from a request's head to its reply's last byte handed to the "
                           "connection.",
                           MetricType::Histogram);
    auto sent = family("vesk_http_sent_bytes_total", "Reply bytes sent to clients, by protocol.",
                       MetricType::Counter);
    // Three families are filled in one pass, since they share the protocol label. Requests are
    // also split by TLS, with index 0 as "false" and 1 as "true", and by status class:
    // requests[1][1][4] becomes http2, true, 5xx. Duration and bytes have the protocol label
    // alone, so they are added outside the inner loops.
    for (std::size_t p = 0; p < kProtocols; ++p) {
        for (std::size_t tls = 0; tls < 2; ++tls) {
            for (std::size_t c = 0; c < kStatusClasses.size(); ++c) {
                addCounter(
                    requests,
                    {label("protocol", kProtocolNames[p]), label("tls", tls ? "true" : "false"),
                     label("status_class", kStatusClasses[c])},
                    totals.requests[p][tls][c]);
            }
        }
        addHistogram(duration, {label("protocol", kProtocolNames[p])}, totals.requestDuration[p]);
        addCounter(sent, {label("protocol", kProtocolNames[p])}, totals.bytesSent[p]);
    }
    // Moving a family into the result empties the local one, so its samples must be complete by
    // this point; one added later would be lost.
    out.push_back(std::move(requests));
    out.push_back(std::move(duration));
    out.push_back(std::move(sent));

    auto pages =
        family("vesk_page_requests_total",
               "Files asked of the page cache, by how they were served.", MetricType::Counter);
    for (std::size_t i = 0; i < kPageOutcomes; ++i) {
        addCounter(pages, {label("outcome", kPageOutcomeNames[i])}, totals.pages[i]);
    }
    out.push_back(std::move(pages));

    auto gitea = family("vesk_gitea_requests_total", "Requests to Gitea, by kind and outcome.",
                        MetricType::Counter);
    auto giteaDuration =
        family("vesk_gitea_request_duration_seconds",
               "Time Gitea took to answer a request (a file's until its head), by kind.",
               MetricType::Histogram);
    // Counts are split by kind and outcome, while the duration is split by kind alone, which keeps
    // the number of bucket series down: a histogram has a series for each bucket of each label
    // set.
    for (std::size_t k = 0; k < kGiteaKinds; ++k) {
        for (std::size_t o = 0; o < kGiteaOutcomes; ++o) {
            addCounter(gitea,
                       {label("kind", kGiteaKindNames[k]), label("outcome", kGiteaOutcomeNames[o])},
                       totals.gitea[k][o]);
        }
        addHistogram(giteaDuration, {label("kind", kGiteaKindNames[k])}, totals.giteaDuration[k]);
    }
    out.push_back(std::move(gitea));
    out.push_back(std::move(giteaDuration));

    auto closed = family("vesk_connections_closed_total",
                         "Client connections the server closed itself, by the limit that did.",
                         MetricType::Counter);
    for (std::size_t i = 0; i < kLimits; ++i) {
        addCounter(closed, {label("limit", kLimitNames[i])}, totals.closed[i]);
    }
    out.push_back(std::move(closed));

    auto handshakes =
        family("vesk_tls_handshakes_total", "TLS handshakes, by outcome.", MetricType::Counter);
    for (std::size_t i = 0; i < kHandshakes; ++i) {
        addCounter(handshakes, {label("outcome", kHandshakeNames[i])}, totals.handshakes[i]);
    }
    out.push_back(std::move(handshakes));

    auto selections =
        family("vesk_tls_certificate_selections_total",
               "Certificates chosen for handshakes, by how the choice went.", MetricType::Counter);
    for (std::size_t i = 0; i < kSelections; ++i) {
        addCounter(selections, {label("outcome", kSelectionNames[i])}, totals.selections[i]);
    }
    out.push_back(std::move(selections));

    auto issuances =
        family("vesk_certificate_issuances_total",
               "Certificates ordered from the ACME authority, by outcome.", MetricType::Counter);
    for (std::size_t i = 0; i < kIssuances; ++i) {
        addCounter(issuances, {label("outcome", kIssuanceNames[i])}, totals.issuances[i]);
    }
    out.push_back(std::move(issuances));
    auto issuanceDuration =
        family("vesk_certificate_issuance_duration_seconds",
               "Time from a certificate's order to its issue or failure.", MetricType::Histogram);
    // Uses the issuance bounds in place of the default ones, as an order takes far longer than a
    // request: these bounds reach 300 seconds. The same bounds have to be used where the histogram
    // is filled.
    addHistogram(issuanceDuration, {}, totals.issuanceDuration, kIssuanceBounds);
    out.push_back(std::move(issuanceDuration));
    auto refused = family("vesk_acme_orders_refused_total",
                          "Certificate orders the order budget refused before they reached the "
                          "authority.",
                          MetricType::Counter);
    addCounter(refused, {}, totals.ordersRefused);
    out.push_back(std::move(refused));

    // Without a certificate report the families in this block are left out, the order budget's
    // included. A report with a count of 0 is different: vesk_certificates is then written with
    // the value 0, so "none held" can be told from "nothing to ask".
    if (certificates) {
        auto count = family("vesk_certificates", "Certificates held for the sites' names.",
                            MetricType::Gauge);
        addGauge(count, {}, static_cast<double>(certificates->count));
        out.push_back(std::move(count));
        // Without a certificate there is no expiry to tell, so no sample rather than a false one.
        if (certificates->soonestExpiry > 0) {
            auto soonest = family("vesk_certificate_soonest_expiry_timestamp_seconds",
                                  "When the first of the held certificates expires, in seconds "
                                  "since the epoch.",
                                  MetricType::Gauge);
            addGauge(soonest, {}, certificates->soonestExpiry);
            out.push_back(std::move(soonest));
        }
        if (const auto& budget = certificates->budget) {
            auto used = family("vesk_acme_budget_used",
                               "What the ACME order budget has used: orders of the account in the "
                               "last 3 hours, certificates of the busiest registered domain in "
                               "the last week.",
                               MetricType::Gauge);
            auto limit = family("vesk_acme_budget_limit",
                                "The ACME order budget's limits (renewals may use all of them, "
                                "new names four fifths).",
                                MetricType::Gauge);
            // Used and limit carry the same window label, so a query can divide one by the other
            // per window; 9 orders against a limit of 250 is 3.6 percent.
            addGauge(used, {label("window", "orders_3h")}, static_cast<double>(budget->orders));
            addGauge(used, {label("window", "domain_certificates_week")},
                     static_cast<double>(budget->domainCertificates));
            addGauge(limit, {label("window", "orders_3h")},
                     static_cast<double>(budget->ordersLimit));
            addGauge(limit, {label("window", "domain_certificates_week")},
                     static_cast<double>(budget->domainCertificatesLimit));
            out.push_back(std::move(used));
            out.push_back(std::move(limit));
        }
    }

    auto open = family("vesk_connections_open", "Client connections open now, by state.",
                       MetricType::Gauge);
    // Connection cells are unsigned and can wrap below zero on a thread that closes more than it
    // opened. The sum wraps back: a cell at -1 and another at 3 add up to 2. The cast to a signed
    // type matters when the sum itself is below zero, which then shows as -1 and not as about
    // 1.8e19.
    for (std::size_t i = 0; i < kConnectionStates; ++i) {
        addGauge(open, {label("state", kConnectionStateNames[i])},
                 static_cast<double>(static_cast<std::int64_t>(totals.connections[i])));
    }
    out.push_back(std::move(open));

    auto goaways = family("vesk_http2_goaways_sent_total",
                          "HTTP/2 GOAWAY frames sent, by error code.", MetricType::Counter);
    auto resets = family("vesk_http2_stream_resets_sent_total",
                         "HTTP/2 RST_STREAM frames sent, by error code.", MetricType::Counter);
    for (std::size_t i = 0; i < kHttp2Codes; ++i) {
        addCounter(goaways, {label("code", kHttp2CodeNames[i])}, totals.goaways[i]);
        addCounter(resets, {label("code", kHttp2CodeNames[i])}, totals.streamResets[i]);
    }
    out.push_back(std::move(goaways));
    out.push_back(std::move(resets));

    auto lines =
        family("vesk_log_lines_total", "Log lines written, by level.", MetricType::Counter);
    for (std::size_t i = 0; i < kLogLevels; ++i) {
        addCounter(lines, {label("level", kLogLevelNames[i])}, totals.logLines[i]);
    }
    out.push_back(std::move(lines));

    // With no caches the three families are dropped whole, as pushing them empty would print their
    // HELP and TYPE lines with no sample below.
    if (!caches.empty()) {
        auto entries = family("vesk_cache_entries", "Entries held by a cache.", MetricType::Gauge);
        auto bytes = family("vesk_cache_bytes",
                            "Bytes held by a cache, as counted against its "
                            "budget.",
                            MetricType::Gauge);
        auto budget =
            family("vesk_cache_budget_bytes", "The byte budget of a cache.", MetricType::Gauge);
        for (std::size_t i = 0; i < caches.size(); ++i) {
            // The label set is copied into each of the three samples; moving it into the first
            // would leave the other two without a cache label.
            const Labels name = {label("cache", cacheNames[i])};
            addGauge(entries, name, static_cast<double>(caches[i].entries));
            addGauge(bytes, name, static_cast<double>(caches[i].bytes));
            addGauge(budget, name, static_cast<double>(caches[i].budgetBytes));
        }
        out.push_back(std::move(entries));
        out.push_back(std::move(bytes));
        out.push_back(std::move(budget));
    }
    return out;
}

// Takes its figures afresh on each call. A /proc file that cannot be opened leaves its value at 0
// and the family is still written, so the set of families does not change from one scrape to the
// next.
std::vector<MetricFamily> ProcessFamilies() {
    std::vector<MetricFamily> out;
    const double pageBytes = static_cast<double>(::sysconf(_SC_PAGESIZE));
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));

    double residentPages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long size = 0, resident = 0;
        // The second number of statm is the resident size in pages, so both numbers must parse
        // before it is used. At 4096 bytes a page, 2560 pages are reported as 10,485,760 bytes.
        if (std::fscanf(statm, "%lu %lu", &size, &resident) == 2) {
            residentPages = static_cast<double>(resident);
        }
        // Closed before the descriptors are counted below, so this file does not add one to
        // process_open_fds.
        std::fclose(statm);
    }
    auto resident = family("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge);
    addGauge(resident, {}, residentPages * pageBytes);
    out.push_back(std::move(resident));

    auto open = family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge);
    addGauge(open, {}, openDescriptors());
    out.push_back(std::move(open));

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    auto max =
        family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge);
    // The soft limit is the one that applies to the process. No limit is stored as a special huge
    // integer, which is written as infinity so that it is not mistaken for a real maximum.
    addGauge(max, {},
             limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                             : static_cast<double>(limit.rlim_cur));
    out.push_back(std::move(max));

    // After the name: state is field 0, utime 11, stime 12, starttime 19.
    const std::vector<std::string> stat = statFields();
    double cpu = 0, start = 0;
    // Field 19 is the highest one used, so at least 20 fields are needed; with fewer, both values
    // stay 0.
    if (stat.size() > 19) {
        // Both times are in clock ticks: at 100 ticks a second, 150 of user and 50 of system time
        // make 2 seconds. The start is in ticks since boot, so the boot time is added to it.
        cpu = (std::stod(stat[11]) + std::stod(stat[12])) / ticks;
        start = bootTimeSeconds() + std::stod(stat[19]) / ticks;
    }
    auto cpuFamily = family("process_cpu_seconds_total",
                            "Total user and system CPU time spent "
                            "in seconds.",
                            MetricType::Counter);
    // The helper takes a whole number and would cut 2.37 seconds down to 2, so the sample is added
    // with 0 and its value is then set directly as a double.
    addCounter(cpuFamily, {}, 0);
    cpuFamily.metric.back().counter.value = cpu;
    out.push_back(std::move(cpuFamily));

    auto startFamily =
        family("process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", MetricType::Gauge);
    addGauge(startFamily, {}, start);
    out.push_back(std::move(startFamily));
    return out;
}

std::string Serialize(const std::vector<MetricFamily>& families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return std::move(out).str();
}

// The registry holds the build gauge and nothing else. It owns the gauge, so the reference that
// Add returns need not be kept, and the value set here stays for the life of the object.
Exposition::Exposition(std::string version, std::vector<CacheSource> caches,
                       CertificateSource certificates)
    : registry_(std::make_shared<prometheus::Registry>()),
      caches_(std::move(caches)),
      certificates_(std::move(certificates)) {
    prometheus::BuildGauge()
        .Name("vesk_build_info")
        .Help("The running build; the value is always 1.")
        .Register(*registry_)
        .Add({{"version", std::move(version)}})
        .Set(1);
}

// The counted families come first, then the build gauge, then the process. The result is assembled
// in locals, but the cache and certificate callbacks belong to the object, so two scrapes at once
// may run the same callback at the same time.
std::string Exposition::Scrape() const {
    std::vector<MetricFamily> families = Counted(caches_, certificates_).Collect();
    for (MetricFamily& f : registry_->Collect()) {
        families.push_back(std::move(f));
    }
    for (MetricFamily& f : ProcessFamilies()) {
        families.push_back(std::move(f));
    }
    return Serialize(families);
}

}  // namespace vesk::metrics
