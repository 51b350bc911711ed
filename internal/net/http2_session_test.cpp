#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "internal/net/http2.hpp"
#include "internal/net/testing/http2_peer.hpp"

// The session alone, without a socket: what it does with input, exactly.

namespace vesk::net {
namespace {

using namespace testing;
using log::testing::LogCapture;
using ::testing::HasSubstr;

TEST(Http2Session, ASmallReplyIsOneWrite) {
    SessionDriver driver([](const Request& request, Response& response) -> asio::awaitable<void> {
        response.body = Body::Of("hello " + request.path);
        co_return;
    });
    nghttp2_hd_deflater* deflater = nullptr;
    nghttp2_hd_deflate_new(&deflater, 4096);
    std::string block;
    {
        std::vector<nghttp2_nv> nva;
        Fields fields = H2Client::Get("/x");
        for (auto& [n, v] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                           reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(), 0});
        }
        block.resize(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()));
        auto n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(block.data()),
                                       block.size(), nva.data(), nva.size());
        block.resize(static_cast<std::size_t>(n));
    }
    nghttp2_hd_deflate_del(deflater);
    ASSERT_TRUE(driver.Feed(
        std::string(kPreface) + settingsFrame({}) +
        frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, block)));
    auto frames = parseFrames(driver.TakeOneWrite());
    std::vector<std::uint8_t> types;
    for (const auto& f : frames) types.push_back(f.type);
    EXPECT_EQ(types, (std::vector<std::uint8_t>{NGHTTP2_SETTINGS, NGHTTP2_SETTINGS, NGHTTP2_HEADERS,
                                                NGHTTP2_DATA}));
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3].payload, "hello /x");
    EXPECT_EQ(frames[3].flags & NGHTTP2_FLAG_END_STREAM, NGHTTP2_FLAG_END_STREAM);
    EXPECT_EQ(driver.TakeOneWrite(), "");
}

TEST(Http2Session, AckFloodsAreBoundedAndEndInGoaway) {
    struct Case {
        const char* name;
        std::string frame;
    };
    const std::vector<Case> cases = {
        {"PING", pingFrame()},
        {"SETTINGS", settingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Http2Options options;
        options.maxOutboundAcks = 100;
        SessionDriver driver([](const Request&, Response&) -> asio::awaitable<void> { co_return; },
                             options);
        ASSERT_TRUE(driver.Feed(std::string(kPreface) + settingsFrame({})));
        // The peer reads nothing: the acknowledgements pile up in the session, up to the limit.
        std::size_t fed = 0;
        while (fed < 10 * options.maxOutboundAcks && driver.Feed(c.frame)) {
            ++fed;
        }
        EXPECT_LE(fed, options.maxOutboundAcks + 1);
        std::string out;
        while (!driver.Session().Finished()) {
            std::string write = driver.TakeOneWrite();
            ASSERT_FALSE(write.empty());
            out += write;
        }
        auto frames = parseFrames(out);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().type, NGHTTP2_GOAWAY);
        EXPECT_EQ(frames.back().ErrorCode(), NGHTTP2_ENHANCE_YOUR_CALM);
        EXPECT_LE(frames.size(), options.maxOutboundAcks + 4);
    }
}

}  // namespace
}  // namespace vesk::net
