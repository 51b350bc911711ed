#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "internal/net/http2.hpp"
#include "internal/net/testing/http2_peer.hpp"
#include "internal/net/testing/loopback.hpp"

// Time limits and hostile peers: each ends its connection or stream as the protocol says.

namespace vesk::net {
namespace {

using namespace testing;
using log::testing::LogCapture;
using ::testing::HasSubstr;

// Client time limits at a fraction of a second; "/late" answers after three times that.
class Http2TimeLimits : public ::testing::Test {
protected:
    static constexpr auto kLimit = std::chrono::milliseconds(300);

    // A server whose client limits are all kLimit, but `longer` (when given) three times that.
    std::unique_ptr<H2Server> serverWith(limits::Duration limits::Limits::*longer) {
        limits::Limits limits = testing::ClientLimits(kLimit);
        if (longer != nullptr) limits.*longer = 3 * kLimit;
        return std::make_unique<H2Server>(
            [this](const Request& request, Response& response) -> asio::awaitable<void> {
                if (request.path == "/late") {
                    asio::steady_timer timer(co_await asio::this_coro::executor, 3 * kLimit);
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                co_await pagesHandler(request, response);
            },
            Http2Options{}, 1, limits);
    }

    Pages pages;
    Handler pagesHandler = pages.MakeHandler();
    std::unique_ptr<H2Server> serverPtr = serverWith(nullptr);
    H2Server& server = *serverPtr;
};

// Reads and drops what the server sends until it closes the connection. False when it has not
// closed by `giveUp`: a bound on the test, not a limit of the server's.
bool awaitClose(tcp::socket& socket, std::chrono::steady_clock::time_point giveUp) {
    char buffer[16 * 1024];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd ready{socket.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            continue;  // interrupted, or the bound has passed
        }
        ssize_t n = ::recv(ready.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
}

struct LimitCase {
    const char* title;
    limits::Duration limits::Limits::*limit;  // the limit that must close the connection
    std::vector<std::pair<std::uint16_t, std::uint32_t>> settings;
    std::string path;
    bool endHeaders;
};

// Every client limit but the one under test stays at kLimit, that one is three times as long
// (`server` is made so): the close must come after it, so it cannot have come from another limit.
void expectClosedByItsLimit(const LimitCase& c, H2Server& server, std::chrono::milliseconds limit) {
    SCOPED_TRACE(c.title);
    const auto kept = 3 * limit;
    const auto start = std::chrono::steady_clock::now();
    H2Client client(server.Port());
    client.Handshake(c.settings);
    std::uint8_t flags = NGHTTP2_FLAG_END_STREAM | (c.endHeaders ? NGHTTP2_FLAG_END_HEADERS : 0);
    client.Send(frameBytes(NGHTTP2_HEADERS, flags, 1, client.Block(H2Client::Get(c.path))));
    ASSERT_TRUE(awaitClose(client.Socket(), start + std::chrono::seconds(60)))
        << "the connection was never closed";
    // The watch's coarse clock may run a tick behind the test's.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kept - std::chrono::milliseconds(10));
}

TEST_F(Http2TimeLimits, AConnectionWithNothingInProgressIsClosed) {
    const LimitCase cases[] = {
        {"idle after its reply", &limits::Limits::http2Idle, {}, "/page", true},
        {"a request head never finished", &limits::Limits::http2Idle, {}, "/page", false},
    };
    for (const auto& c : cases) {
        expectClosedByItsLimit(c, *serverWith(c.limit), kLimit);
    }
}

TEST_F(Http2TimeLimits, AClientThatTakesNoReplyBytesIsDropped) {
    // The body waits for a window the client never opens.
    expectClosedByItsLimit({"a reply the client takes nothing of",
                            &limits::Limits::send,
                            {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}},
                            "/big",
                            true},
                           *serverWith(&limits::Limits::send), kLimit);
}

TEST_F(Http2TimeLimits, AHandlerMayRunLongerThanEveryLimit) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/late"));
    EXPECT_EQ(client.Await(1).body, "path=/late");
}

// ---------------------------------------------------------------------------------------------
// Hostile peers. Each ends its connection or stream as the protocol says; the server's one
// loop then serves the next connection.

TEST_F(Http2Test, ConnectionErrorsEndInGoaway) {
    struct Case {
        const char* name;
        std::function<std::string(H2Client&)> input;  // after the handshake, unless `raw`
        std::uint32_t code;
        bool raw = false;
    };
    auto headers = [](H2Client& c, std::uint32_t stream, std::string path) {
        return frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                          stream, c.Block(H2Client::Get(std::move(path))));
    };
    auto continued = [](H2Client& c, int continuations) {
        std::string block = c.Block(H2Client::Get("/continued"));
        std::string out = frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, block);
        for (int i = 0; i < continuations; ++i) {
            // 0x90 is "accept-encoding: gzip, deflate" once more: only the count can be wrong.
            out += frameBytes(NGHTTP2_CONTINUATION,
                              i + 1 == continuations ? NGHTTP2_FLAG_END_HEADERS : 0, 1, "\x90");
        }
        return out;
    };
    const std::vector<Case> cases = {
        {"not a client preface",
         [](H2Client&) { return std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n"); },
         NGHTTP2_PROTOCOL_ERROR, true},
        {"more SETTINGS entries than allowed",
         [](H2Client&) {
             return std::string(kPreface) +
                    settingsFrame(std::vector<std::pair<std::uint16_t, std::uint32_t>>(
                        33, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535}));
         },
         NGHTTP2_ENHANCE_YOUR_CALM, true},
        {"connection window over 2^31-1",
         [](H2Client&) { return windowUpdateFrame(0, 0x7fffffff); }, NGHTTP2_FLOW_CONTROL_ERROR},
        {"headers again on a stream whose request is in",
         [&](H2Client& c) {
             std::string first = headers(c, 1, "/slow");
             return first + headers(c, 1, "/again");
         },
         NGHTTP2_STREAM_CLOSED},
        {"a stream the server would open", [&](H2Client& c) { return headers(c, 2, "/even"); },
         NGHTTP2_PROTOCOL_ERROR},
        {"data on an idle stream", [](H2Client&) { return frameBytes(NGHTTP2_DATA, 0, 7, "body"); },
         NGHTTP2_PROTOCOL_ERROR},
        {"nine CONTINUATION frames", [&](H2Client& c) { return continued(c, 9); },
         NGHTTP2_ENHANCE_YOUR_CALM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H2Client client(server.Port());
        if (!c.raw) {
            client.Handshake();
        }
        client.Send(c.input(client));
        client.ReadToEnd();
        ASSERT_TRUE(client.Goaway());
        EXPECT_EQ(client.Goaway()->ErrorCode(), c.code);
        expectServes(server.Port());
    }
    pages.gate.Open();

    // The bound is no lower than it says: eight continuations are served.
    H2Client client(server.Port());
    client.Handshake();
    client.Send(continued(client, 8));
    EXPECT_EQ(client.Await(1).body, "path=/continued");
}

TEST_F(Http2Test, StreamErrorsResetOnlyTheirStream) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/slow"));
    pages.gate.AwaitWaiting(1);
    client.Send(windowUpdateFrame(1, 0x7fffffff));
    EXPECT_EQ(client.Await(1).reset, NGHTTP2_FLOW_CONTROL_ERROR);
    client.Request(3, H2Client::Get("/three"));
    EXPECT_EQ(client.Await(3).body, "path=/three");
    // nghttp2 keeps no list of the streams it has closed: a lower or reused stream id is not
    // an error to it, but the request is ignored.
    client.Request(1, H2Client::Get("/reused"));
    client.Request(5, H2Client::Get("/five"));
    EXPECT_EQ(client.Await(5).body, "path=/five");
    EXPECT_FALSE(client.SeenOn(1));
    pages.gate.Open();
}

TEST(Http2Limits, StreamsPastTheConcurrencyLimitAreRefused) {
    Pages pages;
    Http2Options options;
    options.maxConcurrentStreams = 4;
    H2Server server(pages.MakeHandler(), options);
    auto opening = [](H2Client& client, int streams) {
        std::string out;
        for (int i = 0; i < streams; ++i) {
            out += frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                              1 + 2 * i, client.Block(H2Client::Get("/slow")));
        }
        return out;
    };
    {
        // Before the peer has acknowledged the limit, the stream past it is refused...
        H2Client client(server.Port());
        client.Send(std::string(kPreface) + settingsFrame({}) + opening(client, 5));
        EXPECT_EQ(client.Await(9).reset, NGHTTP2_REFUSED_STREAM);
        pages.gate.AwaitWaiting(4);
    }
    {
        // ...after, it breaks the protocol.
        H2Client client(server.Port());
        client.Handshake();
        ASSERT_TRUE(client.RoundTrip());  // our acknowledgement is in
        client.Send(opening(client, 5));
        client.ReadToEnd();
        ASSERT_TRUE(client.Goaway());
        EXPECT_EQ(client.Goaway()->ErrorCode(), NGHTTP2_PROTOCOL_ERROR);
    }
    pages.gate.Open();
    expectServes(server.Port());
}

TEST(Http2Limits, HandlersOfResetStreamsCountUntilTheyEnd) {
    Pages pages;
    Http2Options options;
    options.maxConcurrentStreams = 4;
    H2Server server(pages.MakeHandler(), options);
    H2Client client(server.Port());
    client.Handshake();
    std::uint32_t stream = 1;
    for (int i = 1; i <= 4; ++i, stream += 2) {
        client.Request(stream, H2Client::Get("/slow"));
        pages.gate.AwaitWaiting(i);
        client.Send(rstFrame(stream, NGHTTP2_CANCEL));
    }
    client.Request(stream, H2Client::Get("/one-too-many"));
    EXPECT_EQ(client.Await(stream).reset, NGHTTP2_REFUSED_STREAM);
    EXPECT_EQ(pages.gate.Waiting(), 4);

    pages.gate.Open();
    pages.AwaitDone(4);
    stream += 2;
    client.Request(stream, H2Client::Get("/now"));
    EXPECT_EQ(client.Await(stream).body, "path=/now");
}

TEST_F(Http2Test, RapidResetEndsInGoaway) {
    H2Client client(server.Port());
    client.Handshake();
    std::string burst;
    const std::uint32_t streams = 3000;
    for (std::uint32_t i = 0; i < streams; ++i) {
        std::uint32_t id = 1 + 2 * i;
        burst += frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                            client.Block(H2Client::Get("/slow")));
        burst += rstFrame(id, NGHTTP2_CANCEL);
    }
    client.Send(burst);
    client.ReadToEnd();
    ASSERT_TRUE(client.Goaway());
    EXPECT_EQ(client.Goaway()->ErrorCode(), NGHTTP2_ENHANCE_YOUR_CALM);
    // The token bucket lets 1000 resets through at once, a few more as time passes.
    Http2Options defaults;
    EXPECT_GE(client.Goaway()->LastStream(), 2 * defaults.resetBurst - 1);
    EXPECT_LT(client.Goaway()->LastStream(), 2 * streams - 1);
    // Requests reset in the same read never start their handler.
    EXPECT_LE(pages.gate.Waiting(), static_cast<int>(defaults.maxConcurrentStreams));
    pages.gate.Open();
    expectServes(server.Port());
}

// A header block in as many frames as it takes: HEADERS, then CONTINUATIONs.
std::string headerFrames(std::uint32_t stream, std::string_view block) {
    const std::size_t frame = 16 * 1024;
    std::string out;
    for (std::size_t at = 0; at == 0 || at < block.size(); at += frame) {
        std::uint8_t flags = at + frame >= block.size() ? NGHTTP2_FLAG_END_HEADERS : 0;
        if (at == 0) {
            flags |= NGHTTP2_FLAG_END_STREAM;
        }
        out += frameBytes(at == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream,
                          block.substr(at, frame));
    }
    return out;
}

// The server's dynamic table gets one 4000-byte field, entry 62; blocks that follow are written
// by hand, so that the client's own table plays no part.
std::string seedBomb(std::uint32_t stream) {
    return headerFrames(stream, literalBlock(H2Client::Get("/seed")) +
                                    literalBlock({{"x-bomb", std::string(4000, 'b')}}, true));
}

// A request naming the seeded field `times` times, a byte each.
std::string bomb(std::uint32_t stream, std::size_t times, std::string path = "/bomb") {
    return headerFrames(stream,
                        literalBlock(H2Client::Get(std::move(path))) + std::string(times, '\xbe'));
}

TEST_F(Http2Test, HeaderListsPastTheLimitAreAnsweredOrCutShort) {
    // Each reference counts 6 + 4000 + 32 bytes; the request's own fields 179.
    struct Case {
        std::size_t times;
        std::optional<int> status;           // an answer...
        std::optional<std::uint32_t> reset;  // ...or a reset
    };
    const Case cases[] = {
        {16, 200, std::nullopt},                              // 64787 bytes: within the limit
        {17, 431, std::nullopt},                              // 68825: past it
        {32, 431, std::nullopt},                              // 129395: under twice the limit
        {33, std::nullopt, NGHTTP2_ENHANCE_YOUR_CALM},        // 133433: past twice, decoding stops
        {16000, std::nullopt, NGHTTP2_ENHANCE_YOUR_CALM},     // 64 MB from 16 KiB
        {8 * 16000, std::nullopt, NGHTTP2_ENHANCE_YOUR_CALM}  // with every CONTINUATION allowed
    };
    H2Client client(server.Port());
    client.Handshake();
    client.Send(seedBomb(1));
    EXPECT_EQ(client.Await(1).body, "path=/seed");
    std::uint32_t stream = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.times);
        client.Send(bomb(stream, c.times));
        Reply reply = client.Await(stream);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.reset, c.reset);
        stream += 2;
    }
    // The table survives a block cut short: the field is still there for the next request.
    client.Send(bomb(stream, 1, "/after"));
    EXPECT_EQ(client.Await(stream).body, "path=/after");
    EXPECT_FALSE(client.Goaway());
}

// Streams the server refuses for the client's fault, again and again: past the allowance the
// connection ends with GOAWAY ENHANCE_YOUR_CALM.
TEST(Http2Abuse, RepeatedRefusalsEndTheConnection) {
    struct Case {
        const char* name;
        std::function<void(H2Client&, Pages&)> opening;  // after the handshake
        std::function<std::string(H2Client&, std::uint32_t)> refused;
        std::optional<int> status;           // what each refused stream gets: an answer...
        std::optional<std::uint32_t> reset;  // ...or a reset
        std::uint32_t maxConcurrentStreams = 250;
    };
    auto oversized = [](H2Client& client, std::uint32_t stream) {
        Fields fields = H2Client::Get("/big-head");
        for (int i = 0; i < 5; ++i) {
            fields.emplace_back("x-big-" + std::to_string(i), std::string(14000, 'x'));
        }
        return headerFrames(stream, client.Block(fields));
    };
    auto request = [](Fields fields) {
        return [fields](H2Client& client, std::uint32_t stream) {
            return headerFrames(stream, client.Block(fields));
        };
    };
    const std::vector<Case> cases = {
        {"an HPACK bomb",
         [](H2Client& client, Pages&) {
             client.Send(seedBomb(1));
             EXPECT_EQ(client.Await(1).body, "path=/seed");
         },
         [](H2Client&, std::uint32_t stream) { return bomb(stream, 16000); }, std::nullopt,
         NGHTTP2_ENHANCE_YOUR_CALM},
        {"a header list past the limit", [](H2Client&, Pages&) {}, oversized, 431, std::nullopt},
        {"a path that does not decode", [](H2Client&, Pages&) {}, request(H2Client::Get("/%zz")),
         400, std::nullopt},
        {"no :path", [](H2Client&, Pages&) {},
         request({{":method", "GET"}, {":scheme", "https"}, {":authority", "a.example"}}),
         std::nullopt, NGHTTP2_PROTOCOL_ERROR},
        {"an upper-case field name", [](H2Client&, Pages&) {},
         request({{":method", "GET"},
                  {":scheme", "https"},
                  {":authority", "a.example"},
                  {":path", "/"},
                  {"X-Upper", "1"}}),
         std::nullopt, NGHTTP2_PROTOCOL_ERROR},
        {"a stream past the running handlers",
         [](H2Client& client, Pages& pages) {
             // The one handler allowed runs on after its stream is reset.
             client.Request(1, H2Client::Get("/slow"));
             pages.gate.AwaitWaiting(1);
             client.Send(rstFrame(1, NGHTTP2_CANCEL));
         },
         request(H2Client::Get("/refused")), std::nullopt, NGHTTP2_REFUSED_STREAM, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pages pages;
        Http2Options options;
        options.maxConcurrentStreams = c.maxConcurrentStreams;
        // Only the count decides here: however slowly the test runs, all fall in the window.
        options.refusalWindow = std::chrono::hours(24);
        H2Server server(pages.MakeHandler(), options);
        H2Client client(server.Port());
        client.Handshake();
        c.opening(client, pages);
        std::uint32_t stream = 3;
        for (std::size_t i = 0; i < options.maxRefusals; ++i, stream += 2) {
            client.Send(c.refused(client, stream));
            Reply reply = client.Await(stream);
            ASSERT_EQ(reply.status, c.status) << "refusal " << i;
            ASSERT_EQ(reply.reset, c.reset) << "refusal " << i;
        }
        ASSERT_TRUE(client.RoundTrip());
        EXPECT_FALSE(client.Goaway());
        // One more than allowed.
        client.Send(c.refused(client, stream));
        client.ReadToEnd();
        ASSERT_TRUE(client.Goaway());
        EXPECT_EQ(client.Goaway()->ErrorCode(), NGHTTP2_ENHANCE_YOUR_CALM);
        pages.gate.Open();
        expectServes(server.Port());
    }
}

TEST(Http2Abuse, ARunOfMostlyRefusedStreamsEndsTheConnection) {
    // Refusals too few for the time rule (a client that takes its time), but most of a run.
    Pages pages;
    Http2Options options;
    options.maxRefusals = 1000;
    options.refusalSample = 20;
    H2Server server(pages.MakeHandler(), options);
    H2Client client(server.Port());
    client.Handshake();
    std::uint32_t stream = 1;
    auto send = [&](bool refused) {
        client.Request(stream, H2Client::Get(refused ? "/%zz" : "/good"));
        Reply reply = client.Await(stream);
        stream += 2;
        return reply;
    };
    // Half of a run refused is not more than half.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(send(i % 2 == 0).status, i % 2 == 0 ? 400 : 200) << i;
    }
    // Eleven of the next twenty: the run's last stream ends it.
    for (int i = 0; i < 19; ++i) {
        ASSERT_EQ(send(i < 11).status, i < 11 ? 400 : 200) << i;
    }
    EXPECT_FALSE(client.Goaway());
    send(false);
    client.ReadToEnd();
    ASSERT_TRUE(client.Goaway());
    EXPECT_EQ(client.Goaway()->ErrorCode(), NGHTTP2_ENHANCE_YOUR_CALM);
}

TEST_F(Http2Test, AFewRefusalsAmongManyGoodRequestsAreServedOn) {
    // The limits as shipped: every 30th of 300 requests refused, ten in all, however fast the
    // client goes. Requests are written by hand, the seeded field in the table.
    H2Client client(server.Port());
    client.Handshake();
    client.Send(seedBomb(1));
    EXPECT_EQ(client.Await(1).body, "path=/seed");
    std::uint32_t stream = 3;
    for (int i = 0; i < 300; ++i, stream += 2) {
        SCOPED_TRACE(i);
        if (i % 30 != 0) {
            client.Send(headerFrames(stream, literalBlock(H2Client::Get("/good"))));
            ASSERT_EQ(client.Await(stream).body, "path=/good");
            continue;
        }
        switch (i / 30 % 3) {
            case 0:
                client.Send(bomb(stream, 16000));
                EXPECT_EQ(client.Await(stream).reset, NGHTTP2_ENHANCE_YOUR_CALM);
                break;
            case 1:
                client.Send(bomb(stream, 20));
                EXPECT_EQ(client.Await(stream).status, 431);
                break;
            default:
                client.Send(headerFrames(stream, literalBlock(H2Client::Get("/%zz"))));
                EXPECT_EQ(client.Await(stream).status, 400);
        }
    }
    EXPECT_FALSE(client.Goaway());
}

TEST(Http2Floods, APeerThatAsksWithoutReadingIsCutOff) {
    struct Case {
        const char* name;
        std::function<std::string(H2Client&)> opening;
        std::string repeated;
    };
    auto frames = [](const std::string& frame) {
        std::string out;
        for (int i = 0; i < 1000; ++i) {
            out += frame;
        }
        return out;
    };
    const std::vector<Case> cases = {
        {"PING", [](H2Client&) { return std::string(); }, frames(pingFrame())},
        {"SETTINGS", [](H2Client&) { return std::string(); },
         frames(settingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535}}))},
        {"CONTINUATION",
         [](H2Client& c) {
             return frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1,
                               c.Block(H2Client::Get("/")));
         },
         frames(frameBytes(NGHTTP2_CONTINUATION, 0, 1, "\x90"))},
    };
    Pages pages;
    Http2Options options;
    options.closeGrace = std::chrono::milliseconds(10);
    H2Server server(pages.MakeHandler(), options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H2Client client(server.Port());
        client.Handshake();
        client.Send(c.opening(client));
        // What the peer gets in before the server stops reading is bounded by the socket
        // buffers, not by the server's memory.
        const std::size_t limit = std::size_t(1) << 30;
        EXPECT_LT(client.Flood(c.repeated, limit), limit);
        client.ReadToEnd();
        expectServes(server.Port());
    }
}

}  // namespace
}  // namespace vesk::net
