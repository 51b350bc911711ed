/*
 * Puts one Resolver, with its cache and DNS resolver, under load from eight threads that each
 * drive forty coroutines on an event loop of their own. A fake HTTP server builds the name in its
 * reply from the requested repository, so an answer that reached the wrong request shows up as a
 * wrong name. The threads only collect results; the main thread checks them after joining.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "internal/dns/testing/fake_backend.hpp"
#include "internal/httpclient/testing/fake_server.hpp"
#include "internal/log/log.hpp"
#include "internal/repo/repo.hpp"

// Replies are written with designated initializers that name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vesk::repo {
namespace {

using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;

// Many handlers on several threads resolve the same and different paths while entries are
// stored and read; each gets the repository its first segment names.
TEST(RepoConcurrency, ManyResolutionsOnSharedAndSeparateKeys) {
    log::SetLevel(log::Level::Debug);
    log::SetSinkForTest([](std::string_view) {});
    httpclient::Client http;
    dns::testing::FakeBackend dnsBackend;
    dns::Resolver dns(dnsBackend, 1 << 20);
    Resolver repos(dns, 1 << 20);
    // A request for /api/v1/repos/alpha/r3 is answered with the name Site-r3; cutting by length
    // relies on the target starting with the prefix.
    FakeServer server([](const RecordedRequest& r) {
        constexpr std::string_view prefix = "/api/v1/repos/alpha/";
        std::string name = r.target.substr(prefix.size());
        return Reply{.status = 200,
                     .headers = {{"Content-Type", "application/json"}},
                     .body = R"({"name":"Site-)" + name + R"("})"};
    });
    gitea::Options options;
    options.baseUrl = server.Url();
    gitea::Client gitea(options, http, "1.21.0");

    constexpr int kThreads = 8;
    constexpr int kPerThread = 40;
    struct Resolution {
        std::string repo;
        // A resolution whose handler never ran keeps this error and fails the check at the end.
        Result<PageCacheEntry> result = Fail("not run");
    };
    // Sized before the threads start, so each thread touches only its own list. A list keeps its
    // elements in place as it grows, which the references held by pending handlers need.
    std::vector<std::list<Resolution>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            boost::asio::io_context io;
            for (int i = 0; i < kPerThread; ++i) {
                Resolution& r = results[t].emplace_back();
                // Thread 0 starts with r0 and thread 1 with r1; i = 0 and i = 6 give one thread
                // the same key twice.
                r.repo = "r" + std::to_string((t + i) % 6);
                boost::asio::co_spawn(io,
                                      repos.RepoFromPath("alpha", "alpha.pages.example", "",
                                                         r.repo + "/index.html", gitea),
                                      [&r](std::exception_ptr e, Result<PageCacheEntry> result) {
                                          EXPECT_FALSE(e);
                                          r.result = std::move(result);
                                      });
            }
            // The coroutines spawned above start only now and interleave on this thread; run
            // returns once they have all completed.
            io.run();
        });
    }
    for (auto& t : threads) t.join();
    log::SetSinkForTest(nullptr);

    for (const auto& perThread : results) {
        for (const Resolution& r : perThread) {
            SCOPED_TRACE(r.repo);
            ASSERT_TRUE(r.result) << r.result.error().message;
            EXPECT_EQ(r.result->Repository->name, "Site-" + r.repo);
            EXPECT_EQ(r.result->Path, "index.html");
        }
    }
}

}  // namespace
}  // namespace vesk::repo
