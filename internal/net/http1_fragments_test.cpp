/*
 * Runs whole connections over a scripted stream and checks that the replies do not depend on how
 * the bytes arrive or leave. A fixed list of pipelined requests is served once per way of cutting
 * the input and of accepting the output, then again with a failure placed at successive bytes of
 * either side. The expected text comes from undisturbed runs of the same server, so these tests
 * compare its behavior with itself and hold few literal replies.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/net/http1.hpp"
#include "internal/net/testing/body_source.hpp"
#include "internal/net/testing/run.hpp"
#include "internal/net/testing/scripted_stream.hpp"

namespace vesk::net {
namespace {

using testing::RunUntil;
using testing::ScriptedStream;
using Input = ScriptedStream::Input;
using Output = ScriptedStream::Output;

// Requests one after another, pipelined: plain, with fields to split, with a body by length
// and chunked, with streamed replies of both framings, HTTP/1.0 kept alive, a blank line before
// a request, and the last one closing.
const std::vector<std::string> kRequests = {
    "GET /alpha?q=1 HTTP/1.1\r\nHost: a.example\r\nX-Note: a long value here\r\n\r\n",
    "POST /upload HTTP/1.1\r\nHost: a.example\r\nContent-Length: 11\r\n\r\nhello world",
    "GET /known HTTP/1.1\r\nHost: b.example:8080\r\n\r\n",
    "\r\nGET /unknown HTTP/1.1\r\nHost: a.example\r\n\r\n",
    "PUT /chunks HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
    "GET /ten HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "HEAD /big HTTP/1.1\r\nHost: a.example\r\n\r\n",
    "GET /big HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n",
};

// The whole list as one pipelined input; the offsets computed in the tests refer to this text.
std::string allRequests() {
    std::string all;
    for (const auto& r : kRequests) {
        all += r;
    }
    return all;
}

// What a connection left behind. `end` stays empty if the coroutine threw, and then equals no
// Http1End value, so the comparisons in the tests fail.
struct Served {
    std::string written;
    std::optional<Http1End> end;
    std::size_t writesAfterFailure = 0;
};

// Serves one connection from start to end on an io_context of its own. The stream, handler and
// options are locals of this function, so the coroutine must have finished before it returns.
Served serve(Input input, Output output = {}) {
    asio::io_context io;
    ScriptedStream stream(io.get_executor(), std::move(input), std::move(output));
    Handler handler = testing::EchoHandler(3000);
    Http1Options options;
    Served run;
    bool ended = false;
    asio::co_spawn(io, ServeHttp1Connection(stream, handler, "192.0.2.1:1234", options),
                   [&](std::exception_ptr e, Http1End end) {
                       ended = true;
                       if (!e) {
                           run.end = end;
                       }
                   });
    EXPECT_TRUE(RunUntil(io, [&] { return ended; })) << "the connection did not end";
    // A stopped io_context returns from run() at once; restart() lets it handle what is still
    // queued.
    io.restart();
    io.run();  // what the connection posted (a log flush)
    run.written = stream.Written();
    run.writesAfterFailure = stream.WritesAfterFailure();
    return run;
}

// Each request's reply on a connection of its own.
std::vector<std::string> separateReplies() {
    std::vector<std::string> replies;
    for (const auto& request : kRequests) {
        replies.push_back(serve(Input::Whole(request)).written);
        // An empty reply would add nothing to the expected text, and a server that skipped the
        // request would then go unnoticed.
        EXPECT_FALSE(replies.back().empty()) << request;
    }
    return replies;
}

// Gives the position of the first match plus `offset`, used as a cut: for "/alpha" and 3 it is 4 +
// 3 = 7, so the first read ends with "GET /al". A missing marker fails the test but does not stop
// it.
std::size_t after(std::string_view text, std::string_view marker, std::size_t offset = 0) {
    std::size_t at = text.find(marker);
    EXPECT_NE(at, std::string_view::npos) << marker;
    return at + offset;
}

TEST(Http1Fragments, EveryCutOfTheInputAndOfTheWritesGivesTheSameReplies) {
    const std::string input = allRequests();
    std::string expected;
    for (const auto& reply : separateReplies()) {
        expected += reply;
    }
    // Makes sure the reference runs produced real replies, one from the handler and one in
    // HTTP/1.0, before anything is compared with them.
    ASSERT_NE(expected.find("GET /alpha?q=1 on a.example"), std::string::npos);
    ASSERT_NE(expected.find("HTTP/1.0 200 OK"), std::string::npos);

    std::vector<std::size_t> boundaries;
    std::size_t end = 0;
    for (const auto& request : kRequests) {
        // Running sum of the lengths: the first request has 71 bytes and the second 73, so the
        // first boundaries are 71 and 144.
        end += request.size();
        boundaries.push_back(end);
    }
    std::vector<std::size_t> crlf;
    for (std::size_t i = input.find('\r'); i != std::string::npos; i = input.find('\r', i + 1)) {
        // The cut falls behind the CR, so its LF opens the next read. The first CR is at 23 and
        // gives a cut at 24.
        crlf.push_back(i + 1);
    }
    // Also the start of the second request. Adding 10 puts the end of a read inside "POST
    // /upload", and boundaries[4] + 3 ends one after the "GET" that follows the chunked request.
    const std::size_t second = boundaries[0];

    struct Fragmentation {
        const char* name;
        Input input;
    };
    // Cuts are byte offsets into `input` in rising order. In the last row, "5\r\nhello" with 1
    // separates the chunk size from its CR, and with 6 it splits the chunk data after "hel".
    const std::vector<Fragmentation> fragmentations = {
        {"whole", Input::Whole(input)},
        {"every byte", Input::EveryByte(input)},
        {"inside the request line",
         Input::Cut(input, {after(input, "/alpha", 3), after(input, " HTTP/1.1\r\nHost", 4)})},
        {"inside a field name and its value",
         Input::Cut(input, {after(input, "X-Note", 2), after(input, "long value", 5)})},
        {"between every CR and its LF", Input::Cut(input, crlf)},
        {"each request in a read of its own", Input::Cut(input, boundaries)},
        {"a request and the start of the next in one read",
         Input::Cut(input, {second + 10, after(input, "/chunks", 0), boundaries[4] + 3})},
        {"a head apart from its body",
         Input::Cut(input, {after(input, "hello world"), after(input, "5\r\nhello")})},
        {"inside the bodies and their chunk lines",
         Input::Cut(input, {after(input, "hello world", 4), after(input, "5\r\nhello", 1),
                            after(input, "5\r\nhello", 6), after(input, "6\r\n world", 1),
                            after(input, "0\r\n\r\n", 2)})},
    };
    struct Writes {
        const char* name;
        Output output;
    };
    const std::vector<Writes> writes = {
        {"taken whole", {}},
        {"one byte each", Output::InPieces({1})},
        {"in pieces of 7 and 100", Output::InPieces({7, 100})},
        {"would block, then 1000 at a time", Output::WouldBlock({1000})},
    };
    // Nine ways of reading times four of writing make 36 connections.
    for (const auto& f : fragmentations) {
        for (const auto& w : writes) {
            SCOPED_TRACE(std::string(f.name) + ", writes " + w.name);
            Served run = serve(f.input, w.output);
            // The last request asks for the close, so the connection must end by the server's
            // decision and not because the input ran out.
            EXPECT_EQ(run.end, Http1End::Close);
            EXPECT_EQ(run.written, expected);
        }
    }
}

TEST(Http1Fragments, AFailedWriteEndsTheConnectionAtThatByte) {
    const std::string input = allRequests();
    // One undisturbed run supplies the reference; a failed run must have written a prefix of it.
    const std::string expected = serve(Input::Whole(input)).written;
    struct Writes {
        const char* name;
        Output output;
    };
    const std::vector<Writes> writes = {
        {"written at once", {}},
        {"written through the loop", Output::WouldBlock()},
        {"in pieces of 7", Output::InPieces({7})},
    };
    for (const auto& w : writes) {
        // Stops before the full size, because a failure after the last byte would cut nothing off.
        for (std::size_t n = 0; n < expected.size(); ++n) {
            SCOPED_TRACE(std::string(w.name) + ", failing at byte " + std::to_string(n));
            Served run = serve(Input::Whole(input), w.output.FailingAt(n));
            // ASSERT ends the test at the first wrong byte position, where EXPECT would repeat the
            // failure for many of them.
            ASSERT_EQ(run.end, Http1End::PeerGone);
            ASSERT_EQ(run.written, expected.substr(0, n));
            // Once a write has failed, the server must not try another, not even for requests it
            // has already read.
            ASSERT_EQ(run.writesAfterFailure, 0u);
        }
    }
}

TEST(Http1Fragments, InputCutAtAnyByteGetsTheRepliesOfTheRequestsCompleteBeforeIt) {
    const std::string input = allRequests();
    const std::vector<std::string> replies = separateReplies();
    // Includes the full size as the case in which no input is missing.
    for (std::size_t n = 0; n <= input.size(); ++n) {
        SCOPED_TRACE("input reset after byte " + std::to_string(n));
        std::string expected;
        std::size_t end = 0;
        for (std::size_t i = 0; i < kRequests.size(); ++i) {
            end += kRequests[i].size();
            // A request counts when its last byte has arrived. With n = 143 the second request
            // lacks one body byte, so just the first reply is expected; with 144 both are.
            if (end <= n) {
                expected += replies[i];
            }
        }
        for (bool everyByte : {false, true}) {
            // Read whole, the complete requests arrive together; read byte by byte, each is served
            // before the next is there. Both must give the same replies.
            Input whole = everyByte ? Input::EveryByte(input) : Input::Whole(input);
            Served run = serve(whole.FailingAt(n));
            // With the input complete, the final request closes the connection before the reset
            // can matter. Anywhere earlier the server is still waiting for input and sees the peer
            // go.
            ASSERT_EQ(run.end, n < input.size() ? Http1End::PeerGone : Http1End::Close);
            ASSERT_EQ(run.written, expected);
        }
    }
}

}  // namespace
}  // namespace vesk::net
