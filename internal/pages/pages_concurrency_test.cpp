#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <latch>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpclient/testing/fake_server.hpp"
#include "internal/log/log.hpp"
#include "internal/pages/pages.hpp"

// Replies are written with designated initializers that name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vesk::pages {
namespace {

using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;

// Runs first in this process: the first lookups race to assemble the table.
TEST(PagesConcurrency, MimeTableAssembledOnceUnderConcurrentFirstLookups) {
    constexpr int kThreads = 16;
    std::latch start(kThreads);
    std::vector<std::string> html(kThreads), png(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            html[i] = MimeTypeOf("index.html");
            png[i] = MimeTypeOf("A.PNG");
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(html[i], "text/html; charset=utf-8");
        EXPECT_EQ(png[i], "image/png");
    }
}

// Many handlers on several threads serve the same and different files while entries are
// stored, replaced and revalidated.
TEST(PagesConcurrency, ManyHandlersOnSharedAndSeparateKeys) {
    log::SetLevel(log::Level::Debug);
    log::SetSinkForTest([](std::string_view) {});
    httpclient::Client http;
    Pages pages(http, limits::Defaults(1ull << 30), std::make_shared<body::FileAllowance>(16));
    // The body names the file, so every reply can be checked against its request.
    FakeServer gitea([](const RecordedRequest& request) {
        if (request.Header("If-Modified-Since") && request.target.find("f0") != std::string::npos) {
            return Reply{.status = 304};
        }
        return Reply{.status = 200, .body = "content of " + request.target};
    });

    constexpr int kThreads = 8;
    constexpr int kPerThread = 40;
    constexpr int kFiles = 5;
    struct Served {
        std::string path;
        net::Response response;
    };
    std::vector<std::list<Served>> results(kThreads);
    // Each loop outlives every thread, as the server's loops do: a download ending on one
    // thread resumes its waiters on the others, and may still be inside that post when the
    // waiter's loop has run out of work.
    std::vector<std::unique_ptr<boost::asio::io_context>> loops;
    for (int t = 0; t < kThreads; ++t) loops.push_back(std::make_unique<boost::asio::io_context>());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            boost::asio::io_context& io = *loops[t];
            for (int i = 0; i < kPerThread; ++i) {
                Served& s = results[t].emplace_back();
                s.path = "dir/f" + std::to_string((t + i) % kFiles) + ".html";
                boost::asio::co_spawn(
                    io, pages.ServeFile("alpha", "site", s.path, gitea.Url(), s.response),
                    [](std::exception_ptr e) { EXPECT_FALSE(e); });
            }
            io.run();
        });
    }
    for (auto& t : threads) t.join();
    log::SetSinkForTest(nullptr);

    for (const auto& perThread : results) {
        for (const Served& s : perThread) {
            SCOPED_TRACE(s.path);
            ASSERT_EQ(s.response.status, 200u);
            ASSERT_TRUE(s.response.body);
            EXPECT_EQ(*s.response.body,
                      "content of /api/v1/repos/alpha/site/raw/" + s.path + "?ref=pages");
        }
    }
    // Requests for a file whose download is under way share it: one download at least per
    // file, never more than one per request.
    const size_t downloads = gitea.Requests().size();
    EXPECT_GE(downloads, size_t{kFiles});
    EXPECT_LE(downloads, size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace vesk::pages
