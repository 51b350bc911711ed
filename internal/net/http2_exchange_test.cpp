/*
 * Drives an HTTP/2 server over a real connection and checks what its handler is given and which
 * frames come back. A test opens an H2Client, completes the handshake, sends requests on odd
 * stream numbers and collects the answer of one stream with Await. The fixture's pages record the
 * requests the handler saw and hold slow ones at a gate, so a test can order events without
 * sleeping. Where the server's reaction itself cannot be observed, a RoundTrip on the same
 * connection comes before the check. Later tests bring their own handlers for shared bodies,
 * streamed bodies and logging.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "internal/log/testing/piped_stderr.hpp"
#include "internal/net/http2.hpp"
#include "internal/net/testing/http2_peer.hpp"

// Requests and their answers: what the handler sees, how replies are framed, bodies shared and
// streamed.

namespace vesk::net {
namespace {

using namespace testing;
using log::testing::LogCapture;
using ::testing::HasSubstr;

// The cases run one after another on a single connection, and each reply is awaited before the
// next request, so the last entry of Seen() belongs to the case at hand.
TEST_F(Http2Test, RequestsAreMappedAsHttp1MapsThem) {
    struct Case {
        const char* name;
        Fields fields;
        std::string method, host, path, target;
    };
    // Path is the decoded form without the query, target the text as sent. In the second case %20
    // becomes a blank, %C3%A9 two UTF-8 bytes and %2F a slash, while the target keeps all escapes
    // and "?x=%41".
    const std::vector<Case> cases = {
        {"authority kept with port and case", H2Client::Get("/", "Alpha.Pages.Example:8888"), "GET",
         "Alpha.Pages.Example:8888", "/", "/"},
        {"path percent-decoded, query dropped", H2Client::Get("/a%20b/%C3%A9%2Fc?x=%41"), "GET",
         "a.example", "/a b/\xC3\xA9/c", "/a%20b/%C3%A9%2Fc?x=%41"},
        {"double slash stays a path", H2Client::Get("//x/y"), "GET", "a.example", "//x/y", "//x/y"},
        {"host field without authority",
         {{":method", "GET"}, {":scheme", "https"}, {":path", "/h"}, {"host", "B.example"}},
         "GET",
         "B.example",
         "/h",
         "/h"},
        {"authority wins over host",
         {{":method", "GET"},
          {":scheme", "https"},
          {":authority", "c.example"},
          {":path", "/"},
          {"host", "other.example"}},
         "GET",
         "c.example",
         "/",
         "/"},
        {"asterisk", H2Client::Get("*", "a.example", "OPTIONS"), "OPTIONS", "a.example", "*", "*"},
        {"post", H2Client::Get("/form", "a.example", "POST"), "POST", "a.example", "/form",
         "/form"},
    };
    H2Client client(server.Port());
    client.Handshake();
    // Streams opened by a client have odd numbers that must grow within a connection, hence the
    // steps of two.
    std::uint32_t stream = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = pages.Seen().size();
        client.Request(stream, c.fields);
        Reply reply = client.Await(stream);
        stream += 2;
        EXPECT_EQ(reply.status, 200);
        auto seen = pages.Seen();
        // Stops the test here, because back() on an empty list would be undefined.
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().method, c.method);
        EXPECT_EQ(seen.back().host, c.host);
        EXPECT_EQ(seen.back().path, c.path);
        EXPECT_EQ(seen.back().target, c.target);
        EXPECT_EQ(seen.back().remoteAddress, client.LocalAddress());
    }
}

TEST_F(Http2Test, ResponseFieldsAreFramedByTheServer) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/abc"));
    Reply reply = client.Await(1);
    EXPECT_EQ(reply.status, 200);
    // The text is nine bytes, five for "path=" and four for "/abc", which is the content-length
    // expected below.
    EXPECT_EQ(reply.body, "path=/abc");
    EXPECT_EQ(reply.Field("server"), "test");
    // Names are lowered for HTTP/2; of the value only the blanks at its ends are trimmed, so the
    // three inside survive.
    EXPECT_EQ(reply.Field("x-mixed-case"), "kept   whole");
    EXPECT_EQ(reply.Field("connection"), std::nullopt);
    EXPECT_EQ(reply.Field("transfer-encoding"), std::nullopt);
    // Counted over the whole list, since a lookup by name would not reveal a second
    // content-length. The handler's own is dropped in respond(), which then adds the real size.
    int lengths = 0;
    for (const auto& [name, value] : reply.fields) {
        lengths += name == "content-length";
    }
    EXPECT_EQ(lengths, 1);
    EXPECT_EQ(reply.Field("content-length"), "9");
    // A missing date becomes an empty text, which fails the pattern below instead of throwing.
    std::string date = reply.Field("date").value_or("");
    EXPECT_TRUE(std::regex_match(
        date, std::regex(
                  R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
        << date;
}

// In all three cases respond() submits no data provider, so nghttp2 puts END_STREAM on the HEADERS
// frame. HEAD still reports the ten bytes of "path=/page"; 204 and 304 get no content-length at
// all.
TEST_F(Http2Test, AnswersWithoutContentEndWithTheirHeaders) {
    struct Case {
        const char* name;
        Fields request;
        int status;
        std::optional<std::string> length;
    };
    const std::vector<Case> cases = {
        {"HEAD keeps the length", H2Client::Get("/page", "a.example", "HEAD"), 200, "10"},
        {"204", H2Client::Get("/status/204"), 204, std::nullopt},
        {"304", H2Client::Get("/status/304"), 304, std::nullopt},
    };
    H2Client client(server.Port());
    client.Handshake();
    std::uint32_t stream = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.Request(stream, c.request);
        Reply reply = client.Await(stream);
        stream += 2;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.Field("content-length"), c.length);
        EXPECT_TRUE(reply.headersEndStream);
        EXPECT_EQ(reply.dataFrames, 0);
    }
}

TEST_F(Http2Test, RequestsTheHandlerMustNotSeeAreAnsweredByTheServer) {
    struct Case {
        const char* name;
        Fields request;
        std::optional<int> status;
        std::string body;
        std::optional<std::uint32_t> reset;
    };
    // Pads a request with distinct fields to reach a chosen size. 100 fields of 700 bytes count
    // 74190 with their names and the 32 bytes each, 60 fields of 1000 count 62510, so the two
    // cases lie on either side of the limit.
    auto withFields = [](Fields fields, std::size_t count, std::size_t size) {
        for (std::size_t i = 0; i < count; ++i) {
            fields.emplace_back("x-field-" + std::to_string(i), std::string(size, 'v'));
        }
        return fields;
    };
    const std::vector<Case> cases = {
        {"bad percent escape", H2Client::Get("/a%zz"), 400, "400 Bad Request", std::nullopt},
        // nghttp2 finds this malformed itself.
        {"two host fields",
         {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "a"}, {"host", "b"}},
         std::nullopt,
         "",
         NGHTTP2_PROTOCOL_ERROR},
        // Each field counts its name, its value and 32 bytes.
        {"header list over the limit", withFields(H2Client::Get("/big-head"), 100, 700), 431,
         "431 Request Header Fields Too Large", std::nullopt},
        {"header list under the limit", withFields(H2Client::Get("/fits"), 60, 1000), 200,
         "path=/fits", std::nullopt},
    };
    H2Client client(server.Port());
    client.Handshake({{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384}});
    std::uint32_t stream = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = pages.Seen().size();
        // Blocks larger than a frame go on in CONTINUATION frames.
        std::string block = client.Block(c.request);
        std::string frames;
        // The second condition sends a HEADERS frame even for an empty block. A block of 40000
        // bytes would go out as 16384, 16384 and 7232 bytes.
        for (std::size_t at = 0; at < block.size() || at == 0; at += 16384) {
            bool last = at + 16384 >= block.size();
            std::uint8_t type = at == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION;
            // END_STREAM belongs on HEADERS alone, as CONTINUATION does not define it; END_HEADERS
            // goes on the last piece. A block that fits one frame carries both.
            std::uint8_t flags =
                (at == 0 ? NGHTTP2_FLAG_END_STREAM : 0) | (last ? NGHTTP2_FLAG_END_HEADERS : 0);
            frames += frameBytes(type, flags, stream, block.substr(at, 16384));
        }
        // Sent in one go: the protocol allows no other frame between a HEADERS frame and its
        // CONTINUATION frames.
        client.Send(frames);
        Reply reply = client.Await(stream);
        stream += 2;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.reset, c.reset);
        // The handler's count may grow only for the case answered with 200; the others must be
        // settled before it is called.
        EXPECT_EQ(pages.Seen().size(), before + (c.status == 200 ? 1 : 0));
    }
}

TEST_F(Http2Test, ASlowStreamHoldsUpNoOther) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/slow"));
    // Without this wait the later requests could be answered before the slow handler had even
    // started, and the test would prove nothing.
    pages.gate.AwaitWaiting(1);
    client.Request(3, H2Client::Get("/three"));
    client.Request(5, H2Client::Get("/five"));
    EXPECT_EQ(client.Await(5).body, "path=/five");
    EXPECT_EQ(client.Await(3).body, "path=/three");
    // Two younger streams are complete by now, yet nothing may have arrived for the one still at
    // the gate.
    EXPECT_FALSE(client.SeenOn(1));
    pages.gate.Open();
    EXPECT_EQ(client.Await(1).body, "path=/slow");
}

TEST_F(Http2Test, LargeBodiesArriveWholeThroughTheFlowControlWindows) {
    // The client keeps the protocol's 64 KiB windows and opens them as it reads.
    H2Client client(server.Port());
    client.Handshake();
    client.GiveBackWindow();
    client.Request(1, H2Client::Get("/big"));
    client.Request(3, H2Client::Get("/big"));
    Reply first = client.Await(1);
    Reply second = client.Await(3);
    EXPECT_EQ(first.body.size(), pages.big->size());
    // Compared as a plain condition, so a mismatch does not print both bodies.
    EXPECT_TRUE(first.body == *pages.big);
    EXPECT_TRUE(second.body == *pages.big);
    // A DATA frame holds at most 16384 bytes under the protocol's default limit, so a body of this
    // size needs at least this many.
    EXPECT_GE(first.dataFrames, static_cast<int>(pages.big->size() / 16384));
    EXPECT_EQ(first.Field("content-length"), std::to_string(pages.big->size()));
}

TEST_F(Http2Test, RequestBodiesAreDroppedAndTheirWindowsGivenBack) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/upload", "a.example", "PUT"), false);
    // 1 MiB, sixteen times the windows: it gets through only if the server opens them again.
    std::size_t left = 1024 * 1024;
    // The test keeps its own count of both windows, starting from the protocol's default of 65535.
    // DATA uses up the connection's and the stream's window alike, so the smaller one decides.
    std::int64_t connectionWindow = 65535;
    std::int64_t streamWindow = 65535;
    const std::string chunk(16384, 'u');
    while (left > 0) {
        // Sends until a window is used up. The first round is three chunks of 16384 and one of
        // 16383, which together make exactly 65535.
        while (left > 0 && connectionWindow > 0 && streamWindow > 0) {
            std::size_t n = std::min<std::size_t>({left, chunk.size(),
                                                   static_cast<std::size_t>(connectionWindow),
                                                   static_cast<std::size_t>(streamWindow)});
            left -= n;
            connectionWindow -= n;
            streamWindow -= n;
            // left is already reduced here, so zero marks the final chunk, the one that must end
            // the stream.
            client.Send(frameBytes(NGHTTP2_DATA, left == 0 ? NGHTTP2_FLAG_END_STREAM : 0, 1,
                                   std::string_view(chunk).substr(0, n)));
        }
        // Either window may be the empty one and updates can come for them in any order, so frames
        // are read until both are open.
        while (left > 0 && (connectionWindow <= 0 || streamWindow <= 0)) {
            // The increment is taken with ErrorCode() because a WINDOW_UPDATE, like an RST_STREAM,
            // carries a single 32-bit number; stream 0 stands for the connection.
            auto frame = client.Until(NGHTTP2_WINDOW_UPDATE);
            ASSERT_TRUE(frame) << "the upload stalled";
            (frame->stream == 0 ? connectionWindow : streamWindow) += frame->ErrorCode();
        }
    }
    Reply reply = client.Await(1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "path=/upload");
    EXPECT_EQ(pages.Seen().back().method, "PUT");
}

TEST_F(Http2Test, AHandlerFaultResetsOnlyItsStreamAndIsLogged) {
    LogCapture logs;
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/panic"));
    client.Request(3, H2Client::Get("/ok"));
    Reply fault = client.Await(1);
    EXPECT_EQ(fault.reset, NGHTTP2_INTERNAL_ERROR);
    // The fault comes before any head is sent, so the client gets the reset and no status.
    EXPECT_FALSE(fault.status);
    EXPECT_EQ(client.Await(3).body, "path=/ok");
    // A request opened after the fault shows that the connection still takes new streams, not just
    // those already under way.
    client.Request(5, H2Client::Get("/after"));
    EXPECT_EQ(client.Await(5).body, "path=/after");

    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("http2: panic serving " + client.LocalAddress() + ": boom"));
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http2)")))
        << lines[0];
}

TEST_F(Http2Test, AStreamResetWhileItsHandlerRunsDropsTheResult) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/slow"));
    pages.gate.AwaitWaiting(1);
    client.Send(rstFrame(1, NGHTTP2_CANCEL));
    // The server must have read the reset before the gate opens; otherwise the reply could rightly
    // go out first.
    ASSERT_TRUE(client.RoundTrip());
    pages.gate.Open();
    // Waits for the handler to finish, so its result has really been produced by the time the next
    // reply is awaited and stream 1 is checked.
    pages.AwaitDone(1);
    client.Request(3, H2Client::Get("/next"));
    EXPECT_EQ(client.Await(3).body, "path=/next");
    EXPECT_FALSE(client.SeenOn(1));
}

TEST(Http2Body, IsSentFromTheHandlersSharedText) {
    // Large enough to live in a sealed file: HTTP/2 sends it from the file's mapping.
    auto body =
        Body::Sealed(std::string(100000, 's'), std::make_shared<vesk::body::FileAllowance>(1));
    ASSERT_GE(body->fd(), 0);
    H2Server server([body](const Request&, Response& response) -> asio::awaitable<void> {
        response.body = body;
        co_return;
    });
    // The handler holds a copy of the pointer too, so the resting count is measured rather than
    // assumed, and later checks are relative to it.
    const long idle = body.use_count();
    H2Client client(server.Port());
    // A closed window holds the body back: each stream shares the text meanwhile.
    client.Handshake({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    client.Request(1, H2Client::Get("/held"));
    client.Request(3, H2Client::Get("/reset"));
    ASSERT_TRUE(client.RoundTrip());
    // Both heads are out and both handlers are done; what remains is one reference per waiting
    // stream.
    EXPECT_EQ(body.use_count(), idle + 2);

    client.Send(rstFrame(3, NGHTTP2_CANCEL));
    ASSERT_TRUE(client.RoundTrip());
    // The reset alone must release the share of stream 3, with no DATA ever sent for it.
    EXPECT_EQ(body.use_count(), idle + 1);

    client.GiveBackWindow();
    // Both windows need opening: the setting closed only the stream's, but the connection's
    // default of 65535 is also too small for 100000 bytes.
    client.Send(windowUpdateFrame(0, 1 << 20) + windowUpdateFrame(1, 1 << 20));
    Reply reply = client.Await(1);
    EXPECT_TRUE(reply.body == *body);
    // The reply can be complete at the client before the server has let go of the stream, so the
    // count is read after another round trip.
    ASSERT_TRUE(client.RoundTrip());
    EXPECT_EQ(body.use_count(), idle);
}

// Streamed bodies: the sources of testing::SourceForPath, other paths a short text.
class Http2StreamedBody : public ::testing::Test {
protected:
    // Declared before the server, whose initializer passes it to the handler; members are built in
    // this order.
    std::shared_ptr<testing::TestSource::Probe> probe =
        std::make_shared<testing::TestSource::Probe>();
    H2Server server{testing::SourceHandler(probe)};
};

// The source yields the 11 bytes of "hello world". A declared length of 12 is never reached and
// one of 10 is exceeded; as the head may already be out, a reset is what tells the client the body
// is not valid.
TEST_F(Http2StreamedBody, IsSentWholeOrTheStreamIsReset) {
    struct Case {
        const char* path;
        std::optional<std::string> contentLength;
        std::optional<std::uint32_t> reset;
    } cases[] = {
        {"/known", "11", std::nullopt},
        {"/unknown", std::nullopt, std::nullopt},
        {"/fail", std::nullopt, NGHTTP2_INTERNAL_ERROR},
        {"/short", "12", NGHTTP2_INTERNAL_ERROR},
        {"/long", "10", NGHTTP2_INTERNAL_ERROR},
    };
    H2Client client(server.Port());
    client.Handshake();
    std::uint32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        client.Request(id, H2Client::Get(c.path));
        Reply reply = client.Await(id);
        EXPECT_EQ(reply.reset, c.reset);
        // For the cases that end in a reset only its code is compared, since how much arrived
        // before it is not fixed.
        if (!c.reset) {
            EXPECT_EQ(reply.body, "hello world");
            EXPECT_TRUE(reply.ended);
            EXPECT_EQ(reply.Field("content-length"), c.contentLength);
        }
        id += 2;
    }
    // The connection goes on.
    client.Request(id, H2Client::Get("/next"));
    EXPECT_EQ(client.Await(id).body, "path=/next");
}

TEST_F(Http2StreamedBody, HeadSendsTheFieldsOnlyAndNeverAsksTheSource) {
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/known", "a.example", "HEAD"));
    Reply reply = client.Await(1);
    EXPECT_TRUE(reply.headersEndStream);
    EXPECT_EQ(reply.Field("content-length"), "11");
    // respond() drops the source of a HEAD request without reading it. Once it is destroyed the
    // count below can no longer change.
    probe->WaitDestroyed();
    EXPECT_EQ(probe->nexts.load(), 0);
}

TEST_F(Http2StreamedBody, AResetStreamOrAGoneClientEndsAnEndlessBody) {
    {
        H2Client client(server.Port());
        client.Handshake();
        client.GiveBackWindow();
        client.Request(1, H2Client::Get("/endless"));
        client.Request(3, H2Client::Get("/endless"));
        // Waits until a body is flowing, so the reset hits a stream in the middle of its answer.
        client.Until(NGHTTP2_DATA);
        client.Send(rstFrame(1, NGHTTP2_CANCEL));
        // One source must go while the connection is still open. The other ends when the client is
        // destroyed at the end of this block, which the wait for two below covers.
        probe->WaitDestroyed(1);
    }
    probe->WaitDestroyed(2);
    EXPECT_GE(probe->nexts.load(), 1);
}

// Replies go out while standard error is a pipe nobody reads; once it is read, the lines the
// handlers logged arrive whole and in order.
TEST(Http2Log, RepliesDoNotWaitForAFullStandardError) {
    log::testing::PipedStderr err;
    H2Server server([](const Request& request, Response& response) -> asio::awaitable<void> {
        log::Info("serving {}", request.path);
        response.body = Body::Of("path=" + request.path);
        co_return;
    });
    // Fills the pipe before the first request, so what the handlers log finds no room. The number
    // of filler lines is kept to find the handlers' lines behind them.
    const std::size_t fillers = err.Fill();
    H2Client client(server.Port());
    client.Handshake();
    const std::vector<std::string> paths = {"/a", "/b", "/c"};
    std::uint32_t id = 1;
    for (const auto& path : paths) {
        client.Request(id, H2Client::Get(path));
        // Nobody has read the pipe yet, so a handler that waited for its log line to be written
        // would hang here.
        EXPECT_EQ(client.Await(id).body, "path=" + path);
        id += 2;
    }
    // Reads up to the last line expected, or gives up after 30 seconds instead of hanging.
    std::string text =
        err.ReadThrough("serving /c", std::chrono::steady_clock::now() + std::chrono::seconds(30));
    auto lines = log::testing::PipedStderr::Lines(text);
    ASSERT_EQ(lines.size(), fillers + paths.size()) << text;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_THAT(lines[fillers + i], ::testing::EndsWith(" msg=\"serving " + paths[i] + "\"\n"));
    }
}

}  // namespace
}  // namespace vesk::net
