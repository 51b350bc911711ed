#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdlib>
#include <limits>

#include "internal/metrics/metrics.hpp"
#include "internal/net/http2.hpp"
#include "internal/net/testing/http2_peer.hpp"

// The session alone, without a socket: what it does with input, exactly.

namespace vesk::net {
namespace {

using namespace testing;
using log::testing::LogCapture;
using ::testing::HasSubstr;

// A client's request frames, with the client's side of the HPACK table.
class RequestEncoder {
public:
    RequestEncoder() { nghttp2_hd_deflate_new(&deflater_, 4096); }
    ~RequestEncoder() { nghttp2_hd_deflate_del(deflater_); }
    RequestEncoder(const RequestEncoder&) = delete;
    RequestEncoder& operator=(const RequestEncoder&) = delete;

    // A GET of `path` on `stream`, whole in one HEADERS frame.
    std::string Get(std::int32_t stream, std::string path) {
        std::vector<nghttp2_nv> nva;
        Fields fields = H2Client::Get(std::move(path));
        for (auto& [n, v] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                           reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(), 0});
        }
        std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
        auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()),
                                       block.size(), nva.data(), nva.size());
        block.resize(static_cast<std::size_t>(n));
        return frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                          static_cast<std::uint32_t>(stream), block);
    }

private:
    nghttp2_hd_deflater* deflater_ = nullptr;
};

TEST(Http2Session, ASmallReplyIsOneWrite) {
    SessionDriver driver([](const Request& request, Response& response) -> asio::awaitable<void> {
        response.body = Body::Of("hello " + request.path);
        co_return;
    });
    RequestEncoder encoder;
    ASSERT_TRUE(driver.Feed(std::string(kPreface) + settingsFrame({}) + encoder.Get(1, "/x")));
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

// What the metrics count as sent is what went out: every GOAWAY and RST_STREAM the peer gets,
// under its error code, those nghttp2 sends on its own among them.
TEST(Http2Session, GoawaysAndResetsSentAreCountedByCode) {
    struct Case {
        const char* name;
        std::string input;  // after the preface and SETTINGS
        std::size_t maxHeaderListBytes = 64 * 1024;
        std::uint32_t wantType;
        std::uint32_t wantCode;
    };
    const std::vector<Case> cases = {
        {"a handler that fails", RequestEncoder().Get(1, "/panic"), 64 * 1024, NGHTTP2_RST_STREAM,
         NGHTTP2_INTERNAL_ERROR},
        {"a header list past twice the limit", RequestEncoder().Get(1, "/" + std::string(400, 'p')),
         100, NGHTTP2_RST_STREAM, NGHTTP2_ENHANCE_YOUR_CALM},
        {"a request on a stream a server would open", RequestEncoder().Get(2, "/x"), 64 * 1024,
         NGHTTP2_GOAWAY, NGHTTP2_PROTOCOL_ERROR},
        {"a frame too large for the settings",
         frameBytes(NGHTTP2_PING, 0, 0, std::string(20000, 'p')), 64 * 1024, NGHTTP2_GOAWAY,
         NGHTTP2_FRAME_SIZE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Http2Options options;
        options.maxHeaderListBytes = c.maxHeaderListBytes;
        SessionDriver driver(
            [](const Request& request, Response& response) -> asio::awaitable<void> {
                if (request.path == "/panic") {
                    throw std::runtime_error("boom");
                }
                response.body = Body::Of("ok");
                co_return;
            },
            options);
        LogCapture quiet;
        const metrics::Totals before = metrics::Sum();
        driver.Feed(std::string(kPreface) + settingsFrame({}) + c.input);
        std::string out;
        for (std::string write = driver.TakeOneWrite(); !write.empty();
             write = driver.TakeOneWrite()) {
            out += write;
            driver.RunReady();
        }
        const metrics::Totals after = metrics::Sum();
        std::array<std::uint64_t, metrics::kHttp2Codes> goaways{}, resets{};
        for (const auto& f : parseFrames(out)) {
            if (f.type == NGHTTP2_GOAWAY || f.type == NGHTTP2_RST_STREAM) {
                auto& seen = f.type == NGHTTP2_GOAWAY ? goaways : resets;
                ++seen[std::min<std::size_t>(f.ErrorCode(), metrics::kHttp2Codes - 1)];
            }
        }
        auto& wanted = c.wantType == NGHTTP2_GOAWAY ? goaways : resets;
        EXPECT_GE(wanted[c.wantCode], 1u) << "the frame the case provokes went out";
        for (std::size_t code = 0; code < metrics::kHttp2Codes; ++code) {
            EXPECT_EQ(after.goaways[code] - before.goaways[code], goaways[code]) << code;
            EXPECT_EQ(after.streamResets[code] - before.streamResets[code], resets[code]) << code;
        }
    }
}

// nghttp2's memory from the C library, failing from a chosen allocation on once armed: the
// first `failAt` allocations succeed, then that one fails, or (`failRest`) it and all after.
// It counts the blocks it hands out, so a leak shows without a sanitizer too.
// A first growth (a reallocation of nothing) never fails: when that of its queue of bodies to
// send fails, nghttp2 1.52 keeps the DATA item it has freed, and deleting the session aborts.
struct FailingMemory {
    bool armed = false;
    std::size_t failAt = std::numeric_limits<std::size_t>::max();
    bool failRest = false;
    std::size_t allocations = 0;  // since armed
    std::size_t failed = 0;
    std::ptrdiff_t live = 0;
    nghttp2_mem mem{this, &FailingMemory::malloc, &FailingMemory::free, &FailingMemory::calloc,
                    &FailingMemory::realloc};

    void Arm() {
        armed = true;
        allocations = 0;
    }
    bool fails() {
        if (!armed) {
            return false;
        }
        std::size_t n = allocations++;
        bool fail = failRest ? n >= failAt : n == failAt;
        failed += fail ? 1 : 0;
        return fail;
    }
    static FailingMemory& of(void* user) { return *static_cast<FailingMemory*>(user); }
    static void* malloc(std::size_t size, void* user) {
        if (of(user).fails()) {
            return nullptr;
        }
        void* p = std::malloc(size);
        of(user).live += p != nullptr ? 1 : 0;
        return p;
    }
    static void* calloc(std::size_t count, std::size_t size, void* user) {
        if (of(user).fails()) {
            return nullptr;
        }
        void* p = std::calloc(count, size);
        of(user).live += p != nullptr ? 1 : 0;
        return p;
    }
    static void* realloc(void* old, std::size_t size, void* user) {
        if (old != nullptr && of(user).fails()) {
            return nullptr;  // the old block stays the caller's
        }
        void* p = std::realloc(old, size);
        of(user).live += old == nullptr && p != nullptr ? 1 : 0;
        return p;
    }
    static void free(void* p, void* user) {
        of(user).live -= p != nullptr ? 1 : 0;
        std::free(p);
    }
};

// What the peer saw of one stream.
struct StreamSeen {
    bool headers = false;
    bool ended = false;  // END_STREAM
    bool reset = false;
    std::string body;
};

StreamSeen streamIn(const std::vector<Frame>& frames, std::uint32_t id) {
    StreamSeen seen;
    for (const auto& f : frames) {
        if (f.stream != id) {
            continue;
        }
        seen.headers = seen.headers || f.type == NGHTTP2_HEADERS;
        seen.reset = seen.reset || f.type == NGHTTP2_RST_STREAM;
        if (f.type == NGHTTP2_DATA) {
            seen.body += f.payload;
        }
        if ((f.type == NGHTTP2_HEADERS || f.type == NGHTTP2_DATA) &&
            (f.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            seen.ended = true;
        }
    }
    return seen;
}

// Whatever allocation of a reply fails, and whether or not the ones after it do too: the
// stream is answered whole, or reset, or the connection ends; one that goes on waits for
// nothing (idle, not sending) and serves the next request.
TEST(Http2Session, OutOfMemoryWhileReplyingResetsTheStreamOrEndsTheConnection) {
    struct Case {
        const char* path;
        const char* body;  // what a whole answer carries
    };
    const Case cases[] = {
        {"/page", "hello world"},   // a body in memory
        {"/known", "hello world"},  // a streamed body, its length known
        {"/unknown", "hello world"},
        {"/empty", ""},  // 204: fields only
    };
    auto serve = [](FailingMemory& memory) -> Handler {
        return [&memory](const Request& request, Response& response) -> asio::awaitable<void> {
            memory.Arm();  // the request has arrived
            if (request.path == "/page") {
                response.body = Body::Of("hello world");
            } else if (request.path == "/empty") {
                response.status = 204;
            } else {
                response.bodySource = SourceForPath(request.path, nullptr);
            }
            co_return;
        };
    };
    struct Outcome {
        std::vector<Frame> frames;
        bool finished = false;
        ConnectionWatch::Phase phase = ConnectionWatch::Phase::None;
        std::size_t allocations = 0;
        std::size_t failed = 0;
        std::ptrdiff_t live = 0;
        StreamSeen next;  // a request after the failures, when the connection went on
    };
    auto exchange = [&](const Case& c, std::size_t failAt, bool failRest) {
        Outcome outcome;
        FailingMemory memory;
        memory.failAt = failAt;
        memory.failRest = failRest;
        {
            Http2Options options;
            options.memory = &memory.mem;
            SessionDriver driver(serve(memory), options, true);
            RequestEncoder encoder;
            driver.Feed(std::string(kPreface) + settingsFrame({}) + encoder.Get(1, c.path));
            outcome.frames = parseFrames(driver.TakeAllWrites());
            outcome.finished = driver.Session().Finished();
            outcome.phase = driver.Watch()->Current();
            outcome.allocations = memory.allocations;
            outcome.failed = memory.failed;
            if (!outcome.finished) {
                memory.failAt = std::numeric_limits<std::size_t>::max();
                driver.Feed(frameBytes(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "") +
                            encoder.Get(3, c.path));
                outcome.next = streamIn(parseFrames(driver.TakeAllWrites()), 3);
            }
        }
        outcome.live = memory.live;
        return outcome;
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Every allocation of the reply, counted in an exchange where none fails.
        Outcome clean = exchange(c, std::numeric_limits<std::size_t>::max(), false);
        StreamSeen whole = streamIn(clean.frames, 1);
        ASSERT_TRUE(whole.headers && whole.ended && !whole.reset);
        ASSERT_EQ(whole.body, c.body);
        ASSERT_GT(clean.allocations, 0u) << "the reply allocates nothing: nothing is tested";
        for (bool failRest : {false, true}) {
            for (std::size_t n = 0; n < clean.allocations; ++n) {
                SCOPED_TRACE(::testing::Message()
                             << "allocation " << n << (failRest ? " and after" : " only"));
                Outcome o = exchange(c, n, failRest);
                ASSERT_GT(o.failed, 0u);
                EXPECT_EQ(o.live, 0) << "nghttp2's blocks leaked";
                StreamSeen first = streamIn(o.frames, 1);
                bool answered = first.headers && first.ended && !first.reset;
                if (answered) {
                    EXPECT_EQ(first.body, c.body) << "a truncated body passed for a whole one";
                }
                EXPECT_TRUE(answered || first.reset || o.finished)
                    << "the stream waits for an answer that never comes";
                if (o.finished) {
                    continue;  // the connection ends here
                }
                EXPECT_EQ(o.phase, ConnectionWatch::Phase::Http2Idle)
                    << "the connection is held open for a reply that is not on its way";
                EXPECT_TRUE(o.next.headers && o.next.ended && !o.next.reset);
                EXPECT_EQ(o.next.body, c.body);
            }
        }
    }
}

}  // namespace
}  // namespace vesk::net
