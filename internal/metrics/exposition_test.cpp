/*
 * Tests the exposition at two levels. The first group gives CountedFamilies, ProcessFamilies or a
 * whole Exposition known input and compares lines of the rendered text, so label names, values and
 * number format are checked together. The second group starts a Listener on a loopback port, with
 * its event loops on a thread of their own, and checks the status codes its endpoints answer with
 * over HTTP.
 */
#include "internal/metrics/exposition.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "internal/metrics/listener.hpp"
#include "internal/net/testing/loopback.hpp"

namespace vesk::metrics {
namespace {

// Compares whole lines, so an expected value of 7 is not met by a line that ends in 70, and a
// label missing from the expectation makes it fail.
bool hasLine(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

// The value of the sample line that starts with `series` followed by a space.
double sample(const std::string& text, const std::string& series) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // A search pinned to position 0 is a prefix test. The added space ends the series name, so
        // a longer name or one with further labels does not match.
        if (l.rfind(series + " ", 0) == 0) {
            return std::stod(l.substr(series.size() + 1));
        }
    }
    // Records the failure without leaving the test, so the remaining checks still run. The -1 also
    // fails the comparisons made here, which expect values of 0 or more.
    ADD_FAILURE() << "no sample " << series << " in\n" << text;
    return -1;
}

// Sets one cell in each of several tables, at different indices, so that a name table out of step
// with its enum puts a number under the wrong label.
TEST(Exposition, RendersCountsUnderTheirLabels) {
    Totals t;
    t.requests[0][0][1] = 7;  // http1, plain, 2xx
    t.requests[1][1][4] = 2;  // http2, TLS, 5xx
    t.bytesSent[1] = 12345;
    t.pages[static_cast<std::size_t>(PageOutcome::HitGiteaFailed)] = 4;
    t.gitea[static_cast<std::size_t>(GiteaKind::Repository)]
           [static_cast<std::size_t>(GiteaOutcome::ConnectFailed)] = 3;
    t.closed[static_cast<std::size_t>(Limit::Shed)] = 9;
    t.handshakes[static_cast<std::size_t>(Handshake::PlainHttp)] = 5;
    t.logLines[2] = 6;
    // Usages and names pair up by position: pages has 10 entries and 2048 of 4096 bytes, dns has 1
    // entry and 10 of 20 bytes.
    const std::string text =
        Serialize(CountedFamilies(t, {{10, 2048, 4096}, {1, 10, 20}}, {"pages", "dns"}));

    // The plain http2 5xx line was not set above; it is expected at 0, which shows that untouched
    // combinations are written too.
    const char* lines[] = {
        R"(vesk_http_requests_total{protocol="http1",tls="false",status_class="2xx"} 7)",
        R"(vesk_http_requests_total{protocol="http2",tls="true",status_class="5xx"} 2)",
        R"(vesk_http_requests_total{protocol="http2",tls="false",status_class="5xx"} 0)",
        R"(vesk_http_sent_bytes_total{protocol="http2"} 12345)",
        R"(vesk_page_requests_total{outcome="hit_gitea_failed"} 4)",
        R"(vesk_gitea_requests_total{kind="repository",outcome="connect_failed"} 3)",
        R"(vesk_connections_closed_total{limit="shed"} 9)",
        R"(vesk_tls_handshakes_total{outcome="plain_http"} 5)",
        R"(vesk_log_lines_total{level="error"} 6)",
        R"(vesk_cache_entries{cache="pages"} 10)",
        R"(vesk_cache_bytes{cache="pages"} 2048)",
        R"(vesk_cache_budget_bytes{cache="dns"} 20)",
        "# TYPE vesk_http_requests_total counter",
        "# TYPE vesk_http_request_duration_seconds histogram",
        "# TYPE vesk_cache_bytes gauge",
    };
    for (const char* line : lines) {
        EXPECT_TRUE(hasLine(text, line)) << line << "\nin\n" << text;
    }
}

// The families of the certificates, the connections and HTTP/2, under their labels: a gauge
// whose cells wrapped below zero on one thread shows the true sum.
TEST(Exposition, RendersCertificatesConnectionsAndHttp2Frames) {
    Totals t;
    t.selections[static_cast<std::size_t>(Selection::Locked)] = 3;
    t.issuances[static_cast<std::size_t>(Issuance::Failed)] = 2;
    t.issuanceDuration.buckets[9] = 1;  // <= 30 s
    t.issuanceDuration.count = 1;
    // 25 seconds lies above the 20 second bound and within the 30 second one, in agreement with
    // the bucket chosen. Nothing derives one from the other here, so the three fields have to be
    // kept consistent by hand.
    t.issuanceDuration.sumNanoseconds = 25'000'000'000;
    t.ordersRefused = 6;
    t.connections[static_cast<std::size_t>(ConnectionState::Idle)] = 4;
    // One thread's cell at -1, another's at +3: 2 open.
    t.connections[static_cast<std::size_t>(ConnectionState::Http2)] = 3 + ~std::uint64_t{0};
    t.goaways[11] = 5;                    // ENHANCE_YOUR_CALM
    t.streamResets[kHttp2Codes - 1] = 1;  // a code outside the known ones
    // The values go by field order: 7 certificates, the expiry, then 9 of 250 orders and 4 of 40
    // domain certificates. The four budget numbers differ, so a swap of used and limit or of the
    // two windows would show.
    const std::string text = Serialize(CountedFamilies(
        t, {}, {}, CertificateUsage{7, 1893456000, OrderBudgetUsage{9, 250, 4, 40}}));
    const char* lines[] = {
        R"(vesk_tls_certificate_selections_total{outcome="fallback_locked"} 3)",
        R"(vesk_tls_certificate_selections_total{outcome="stored_valid"} 0)",
        R"(vesk_certificate_issuances_total{outcome="failed"} 2)",
        R"(vesk_certificate_issuance_duration_seconds_bucket{le="20"} 0)",
        R"(vesk_certificate_issuance_duration_seconds_bucket{le="30"} 1)",
        R"(vesk_certificate_issuance_duration_seconds_bucket{le="300"} 1)",
        R"(vesk_certificate_issuance_duration_seconds_sum 25)",
        R"(vesk_acme_orders_refused_total 6)",
        R"(vesk_connections_open{state="idle"} 4)",
        R"(vesk_connections_open{state="http2"} 2)",
        R"(vesk_connections_open{state="handshake"} 0)",
        R"(vesk_http2_goaways_sent_total{code="enhance_your_calm"} 5)",
        R"(vesk_http2_stream_resets_sent_total{code="other"} 1)",
        R"(vesk_certificates 7)",
        R"(vesk_certificate_soonest_expiry_timestamp_seconds 1893456000)",
        R"(vesk_acme_budget_used{window="orders_3h"} 9)",
        R"(vesk_acme_budget_limit{window="orders_3h"} 250)",
        R"(vesk_acme_budget_used{window="domain_certificates_week"} 4)",
        R"(vesk_acme_budget_limit{window="domain_certificates_week"} 40)",
        "# TYPE vesk_connections_open gauge",
        "# TYPE vesk_certificate_issuance_duration_seconds histogram",
    };
    for (const char* line : lines) {
        EXPECT_TRUE(hasLine(text, line)) << line << "\nin\n" << text;
    }
    // No certificate to expire: no expiry sample; no store: no certificate families at all.
    const std::string none = Serialize(CountedFamilies(t, {}, {}, CertificateUsage{0, 0}));
    EXPECT_TRUE(hasLine(none, "vesk_certificates 0")) << none;
    EXPECT_EQ(none.find("vesk_certificate_soonest_expiry"), std::string::npos) << none;
    EXPECT_EQ(none.find("vesk_acme_budget"), std::string::npos) << "no ACME, no budget\n" << none;
    const std::string noStore = Serialize(CountedFamilies(t, {}, {}));
    // The space after the name keeps the search from depending on longer names, and it still
    // matches the HELP and TYPE lines, so it shows that the family is gone and not just its
    // sample.
    EXPECT_EQ(noStore.find("vesk_certificates "), std::string::npos) << noStore;
}

// Follows four observations through the running total: one in the first bucket, two in the eighth
// and one past the last bound. The expected values are 1 up to 0.05 seconds, 3 from 0.1 to 10, and
// 4 at infinity, equal to the count.
TEST(Exposition, HistogramBucketsAreCumulativeAndEndInInf) {
    Totals t;
    Histogram& h = t.requestDuration[0];
    h.buckets[0] = 1;                       // <= 0.5 ms
    h.buckets[7] = 2;                       // <= 100 ms
    h.buckets[kDurationBounds.size()] = 1;  // above the last bound
    h.count = 4;
    h.sumNanoseconds = 30'250'000'000;
    const std::string text = Serialize(CountedFamilies(t, {}, {}));
    const std::string name = "vesk_http_request_duration_seconds";
    EXPECT_EQ(sample(text, name + R"(_bucket{protocol="http1",le="0.0005"})"), 1);
    EXPECT_EQ(sample(text, name + R"(_bucket{protocol="http1",le="0.05"})"), 1);
    EXPECT_EQ(sample(text, name + R"(_bucket{protocol="http1",le="0.1"})"), 3);
    EXPECT_EQ(sample(text, name + R"(_bucket{protocol="http1",le="10"})"), 3);
    EXPECT_EQ(sample(text, name + R"(_bucket{protocol="http1",le="+Inf"})"), 4);
    EXPECT_EQ(sample(text, name + R"(_count{protocol="http1"})"), 4);
    EXPECT_DOUBLE_EQ(sample(text, name + R"(_sum{protocol="http1"})"), 30.25);
    // No caches given, no cache families.
    EXPECT_EQ(text.find("vesk_cache_"), std::string::npos);
}

TEST(Exposition, ProcessFamiliesDescribeThisProcess) {
    const std::string text = Serialize(ProcessFamilies());
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(sample(text, "process_max_fds"), static_cast<double>(limit.rlim_cur));
    // stdin, stdout, stderr at least; the listing's own descriptor not counted.
    EXPECT_GE(sample(text, "process_open_fds"), 3);
    // More than 1 MiB is a loose floor, but it fails if the size is left at 0 or reported in
    // pages.
    EXPECT_GT(sample(text, "process_resident_memory_bytes"), 1 << 20);
    const double start = sample(text, "process_start_time_seconds");
    const double now = static_cast<double>(std::time(nullptr));
    // The start time is worked out from the boot time and clock ticks, so a second of rounding is
    // allowed at the upper end. The lower end catches a start time without the boot time added,
    // which would be a date near 1970.
    EXPECT_LE(start, now + 1);
    EXPECT_GT(start, now - 24 * 3600);
    EXPECT_GE(sample(text, "process_cpu_seconds_total"), 0);
}

TEST(Exposition, ScrapeHasEveryFamilyWithHelpAndType) {
    // Both callbacks return fixed values, so finding those values in the text shows that the
    // scrape called them and passed the results on.
    Exposition exposition("1.2.3",
                          {{"pages",
                            [] {
                                return CacheUsage{1, 2, 3};
                            }}},
                          [] {
                              return std::optional<CertificateUsage>({2, 1893456000});
                          });
    const std::string text = exposition.Scrape();
    EXPECT_TRUE(hasLine(text, "vesk_certificates 2")) << text;
    EXPECT_TRUE(hasLine(text, R"(vesk_build_info{version="1.2.3"} 1)")) << text;
    EXPECT_TRUE(hasLine(text, R"(vesk_cache_budget_bytes{cache="pages"} 3)")) << text;
    std::istringstream in(text);
    std::string help;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("# HELP ", 0) == 0) {
            // "# HELP " is 7 characters long, so the family name runs from position 7 to the next
            // space. It is remembered for the lines that follow, until the next HELP line.
            help = l.substr(7, l.find(' ', 7) - 7);
        } else if (l.rfind("# TYPE ", 0) == 0) {
            EXPECT_EQ(l.substr(7, l.find(' ', 7) - 7), help) << "TYPE without its HELP: " << l;
        } else {
            // A prefix is enough, because a histogram's samples add _bucket, _sum or _count to the
            // family name.
            EXPECT_EQ(l.rfind(help, 0), 0u) << "sample outside its family: " << l;
        }
    }
}

// Runs a listener for the tests below. The members are built in the order they are declared, so
// the loops exist before the thread that runs them starts.
class ListenerTest : public ::testing::Test {
protected:
    net::EventLoops loops_{2};
    std::thread running_{[this] { loops_.Run(); }};
    std::unique_ptr<Listener> listener_;

    void SetUp() override {
        // Port 0 lets the system pick a free port, which keeps test runs from colliding; the tests
        // ask the listener which one it got.
        auto started = Listener::Start(
            "127.0.0.1:0", std::make_shared<Exposition>("test", std::vector<CacheSource>{}),
            loops_);
        // A failure here skips the test body, but TearDown still runs, with the listener null, and
        // joins the thread.
        ASSERT_TRUE(started) << started.error().message;
        listener_ = std::move(*started);
    }
    void TearDown() override {
        // The listener goes first, while its loops still run; then the loops are stopped so that
        // the thread can end, and it is joined, since destroying a thread that is still joinable
        // ends the program.
        listener_.reset();
        loops_.Stop();
        running_.join();
    }

    // Opens a new connection for each request, so no answer depends on what an earlier request
    // left behind.
    net::testing::http::response<net::testing::http::string_body> get(std::string_view method,
                                                                      std::string_view path) {
        net::testing::Client client(listener_->Port());
        client.Send(std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return client.Read();
    }
};

TEST_F(ListenerTest, AnswersOnlyItsEndpoints) {
    struct Case {
        const char* method;
        const char* path;
        unsigned status;
    };
    // Posting to /metrics and asking for /metrics/x both give 404: the method counts as well as
    // the path, and the path must match in full.
    const Case cases[] = {
        {"GET", "/metrics", 200},    {"GET", "/live", 200},     {"GET", "/", 404},
        {"GET", "/index.html", 404}, {"POST", "/metrics", 404}, {"GET", "/metrics/x", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(get(c.method, c.path).result_int(), c.status);
    }
    auto metrics = get("GET", "/metrics");
    EXPECT_EQ(metrics[boost::beast::http::field::content_type],
              "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(hasLine(metrics.body(), R"(vesk_build_info{version="test"} 1)"));
}

// Readiness starts as false and can be taken back, so /ready has to follow the latest call and not
// just the first.
TEST_F(ListenerTest, ReadyOnlyOnceToldSo) {
    EXPECT_EQ(get("GET", "/ready").result_int(), 503);
    listener_->SetReady(true);
    EXPECT_EQ(get("GET", "/ready").result_int(), 200);
    listener_->SetReady(false);
    EXPECT_EQ(get("GET", "/ready").result_int(), 503);
}

TEST_F(ListenerTest, NotLiveWhileALoopIsStuck) {
    std::mutex m;
    std::condition_variable changed;
    bool stuck = false, release = false;
    // Blocks the second of the two loops inside a handler. The wait gives up the mutex but not the
    // thread, so the test can go on while this loop runs nothing else.
    boost::asio::post(loops_.At(1), [&] {
        std::unique_lock lock(m);
        stuck = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(m);
        // Waits until the handler is running before asking; a request sent earlier could be
        // answered while the loop was still free.
        changed.wait(lock, [&] { return stuck; });
    }
    // A check that does not stop the test on failure, so the release below is reached either way
    // and TearDown is not left waiting for a blocked loop.
    EXPECT_EQ(get("GET", "/live").result_int(), 503);
    {
        std::lock_guard lock(m);
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(get("GET", "/live").result_int(), 200);
}

}  // namespace
}  // namespace vesk::metrics
