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
    EXPECT_EQ(client.Goaway()->ErrorCode(), NGHTTP2_INTERNAL_ERROR);
    // The token bucket lets 1000 resets through at once, a few more as time passes.
    Http2Options defaults;
    EXPECT_GE(client.Goaway()->LastStream(), 2 * defaults.resetBurst - 1);
    EXPECT_LT(client.Goaway()->LastStream(), 2 * streams - 1);
    // Requests reset in the same read never start their handler.
    EXPECT_LE(pages.gate.Waiting(), static_cast<int>(defaults.maxConcurrentStreams));
    pages.gate.Open();
    expectServes(server.Port());
}

TEST_F(Http2Test, HpackBombIsCountedNotKept) {
    H2Client client(server.Port());
    client.Handshake();
    auto headers = [](std::uint32_t stream, const std::string& block) {
        return frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                          stream, block);
    };
    // A 4000-byte field goes into the dynamic table (as entry 62)...
    client.Send(headers(1, literalBlock(H2Client::Get("/seed")) +
                               literalBlock({{"x-bomb", std::string(4000, 'b')}}, true)));
    EXPECT_EQ(client.Await(1).body, "path=/seed");
    // ...then one frame names it 16000 times, a byte each: 64 MB of fields from 16 KiB.
    client.Send(headers(3, literalBlock(H2Client::Get("/bomb")) + std::string(16000, '\xbe')));
    Reply reply = client.Await(3);
    EXPECT_EQ(reply.status, 431);
    client.Send(headers(5, literalBlock(H2Client::Get("/after"))));
    EXPECT_EQ(client.Await(5).body, "path=/after");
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
