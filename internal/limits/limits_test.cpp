/*
 * Checks the limits through Read with a map in place of the process environment and a fixed memory
 * size, so results do not depend on the machine. The cases cover the derived defaults, overrides
 * of each kind of value, and refused values whose error must name the variable. The last test
 * alone asks the real system for its memory.
 */
#include "internal/limits/limits.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

namespace vesk::limits {
namespace {

using namespace std::chrono_literals;

// The memory defaults to 8 GiB, from which the expected cache sizes follow.
Result<Limits> readWith(std::map<std::string, std::string> env, uint64_t memory = 8ull << 30) {
    return Read(
        [&](const char* name) -> const char* {
            // The returned pointer refers to text inside env, which is a parameter and so outlives
            // the whole Read call.
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        },
        memory);
}

TEST(Limits, DefaultsFollowTheMemoryAvailable) {
    auto l = readWith({});
    ASSERT_TRUE(l);
    EXPECT_EQ(l->requestHead, 60s);
    EXPECT_EQ(l->drain, 30s);
    // A quarter of 8 GiB is 2 GiB, and 1/64 of that is the 32 MiB expected for one file.
    EXPECT_EQ(l->pageCacheBytes, 2ull << 30);
    EXPECT_EQ(l->pageFileBytes, 32ull << 20);
    EXPECT_EQ(l->acmeOrdersPer3h, 250u);
    EXPECT_EQ(l->acmeNewCertsPerWeek, 40u);
}

TEST(Limits, VariablesOverrideAndTheFileLimitFollowsTheBudget) {
    auto l = readWith({{"VESK_REQUEST_HEAD_TIMEOUT", "250ms"},
                       {"VESK_KEEPALIVE_TIMEOUT", "1.5"},
                       {"VESK_GITEA_DOWNLOAD_TIMEOUT", "2m"},
                       {"VESK_DRAIN_TIMEOUT", "5s"},
                       {"VESK_PAGE_CACHE_BYTES", "64M"},
                       {"VESK_GATE_CACHE_BYTES", "1M"},
                       {"VESK_ORDER_BACKOFF", "30s"},
                       {"VESK_ORDER_BACKOFF_MAX", "2h"},
                       {"VESK_ACME_ORDERS_PER_3H", "12"},
                       {"VESK_ACME_NEW_CERTS_PER_WEEK", "3"},
                       {"VESK_GITEA_CONNECTIONS", "8"},
                       {"VESK_GITEA_IDLE_TIMEOUT", "5s"}});
    ASSERT_TRUE(l);
    EXPECT_EQ(l->giteaConnections, 8u);
    // Not set above, so it keeps its default although the related connection limit changed.
    EXPECT_EQ(l->giteaIdleConnections, 16u);
    EXPECT_EQ(l->giteaIdle, 5s);
    EXPECT_EQ(l->requestHead, 250ms);
    EXPECT_EQ(l->gateCacheBytes, 1ull << 20);
    EXPECT_EQ(l->orderBackoff, 30s);
    EXPECT_EQ(l->orderBackoffMax, 2h);
    // Text without a unit counts as seconds, so "1.5" becomes 1500 ms.
    EXPECT_EQ(l->keepAliveIdle, 1500ms);
    EXPECT_EQ(l->giteaDownload, 2min);
    EXPECT_EQ(l->drain, 5s);
    EXPECT_EQ(l->pageCacheBytes, 64ull << 20);
    // No file limit is set here: it follows the overridden 64M cache, not the one derived from
    // memory, and 64M / 64 is 1M.
    EXPECT_EQ(l->pageFileBytes, 1ull << 20);
    EXPECT_EQ(l->acmeOrdersPer3h, 12u);
    EXPECT_EQ(l->acmeNewCertsPerWeek, 3u);
    EXPECT_TRUE(l->proxyProtocolFrom.Empty());
    auto proxied = readWith({{"VESK_PROXY_PROTOCOL_FROM", "192.0.2.0/24,2001:db8::7"}});
    ASSERT_TRUE(proxied);
    EXPECT_TRUE(proxied->proxyProtocolFrom.Contains(boost::asio::ip::make_address("192.0.2.9")));
    EXPECT_TRUE(proxied->proxyProtocolFrom.Contains(boost::asio::ip::make_address("2001:db8::7")));
    // Just outside the /24, whose third byte must be 2.
    EXPECT_FALSE(proxied->proxyProtocolFrom.Contains(boost::asio::ip::make_address("192.0.3.1")));
    // A per-file limit above the budget is held to it.
    auto capped = readWith({{"VESK_PAGE_CACHE_BYTES", "1K"}, {"VESK_PAGE_FILE_BYTES", "1M"}});
    ASSERT_TRUE(capped);
    // The requested 1M is cut to the 1K cache, which is 1024 bytes.
    EXPECT_EQ(capped->pageFileBytes, 1024u);
}

TEST(Limits, InvalidValuesNameTheVariable) {
    // Each pair breaks one rule of its parser: stray spaces, signs, unknown suffixes, zero, or too
    // large a number. 17179869184G fits in 64 bits before its suffix is applied but not after, and
    // 1000001 is one above the highest count.
    const std::pair<const char*, const char*> cases[] = {
        {"VESK_SEND_TIMEOUT", ""},
        {"VESK_SEND_TIMEOUT", "10 s"},
        {"VESK_SEND_TIMEOUT", "-1s"},
        {"VESK_SEND_TIMEOUT", "0"},
        {"VESK_SEND_TIMEOUT", "1d"},
        {"VESK_DNS_CACHE_BYTES", "12KB"},
        {"VESK_DNS_CACHE_BYTES", "0"},
        {"VESK_DNS_CACHE_BYTES", "99999999999999999999"},
        {"VESK_PAGE_FILE_BYTES", "17179869184G"},
        {"VESK_ACME_ORDERS_PER_3H", "0"},
        {"VESK_ACME_ORDERS_PER_3H", "-5"},
        {"VESK_ACME_ORDERS_PER_3H", "10/3h"},
        {"VESK_ACME_NEW_CERTS_PER_WEEK", ""},
        {"VESK_ACME_NEW_CERTS_PER_WEEK", "99999999999"},
        {"VESK_GITEA_CONNECTIONS", "0"},
        {"VESK_GITEA_CONNECTIONS", "8K"},
        {"VESK_GITEA_CONNECTIONS", "1000001"},
        {"VESK_GITEA_IDLE_CONNECTIONS", "-1"},
        {"VESK_GITEA_IDLE_CONNECTIONS", "99999999999999999999"},
        {"VESK_GITEA_IDLE_TIMEOUT", "0"},
        {"VESK_PROXY_PROTOCOL_FROM", ""},
        {"VESK_PROXY_PROTOCOL_FROM", "10.0.0.0/8,lb.internal"},
    };
    // One variable at a time, so the error can only come from the pair under test.
    for (auto [name, value] : cases) {
        auto l = readWith({{name, value}});
        ASSERT_FALSE(l) << name << "=" << value;
        // Only the name is looked for, which leaves the rest of the message free to change.
        EXPECT_NE(l.error().message.find(name), std::string::npos) << l.error().message;
    }
}

// Only bounds are checked, since a cgroup limit on the test machine may lower the result below
// physical memory.
TEST(Limits, MemoryAvailableIsAtMostPhysicalMemory) {
    uint64_t physical = uint64_t(::sysconf(_SC_PHYS_PAGES)) * uint64_t(::sysconf(_SC_PAGESIZE));
    EXPECT_GT(MemoryAvailable(), 0u);
    EXPECT_LE(MemoryAvailable(), physical);
}

}  // namespace
}  // namespace vesk::limits
