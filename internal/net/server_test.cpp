/*
 * Tests the HTTP/1.x server and its accept loop over real loopback sockets, with blocking clients
 * on the test's thread and handlers on the server's loops. Handlers record what they saw or pick a
 * body by path, and the tests compare that record, the reply bytes, the way the connection ended
 * and the captured log. Many tests pipeline a second request, whose reply is only readable if the
 * first was framed exactly. State shared with a handler is declared before the server, so it
 * outlives it. The descriptor tests lower the limit of the whole process and must restore it.
 */
#include "internal/net/server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/metrics/metrics.hpp"
#include "internal/net/detail/accept.hpp"
#include "internal/net/reclaim.hpp"
#include "internal/net/testing/body_source.hpp"
#include "internal/net/testing/loopback.hpp"

namespace vesk::net {
namespace {

using testing::Client;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::LoopbackServer;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Holds copies of the request's text, so that a test can look at them after the exchange has
// ended.
struct Seen {
    std::string method;
    std::string host;
    std::string path;
    std::string target;
    std::string remote;
};

// A handler that records every request it gets and answers "path=<path>"; "/panic" throws,
// "/not-modified" answers 304 with a body that must not go out.
class Recorder {
public:
    Handler MakeHandler() {
        return [this](const Request& request, Response& response) -> asio::awaitable<void> {
            {
                // The handler runs on a server thread while the test reads from its own. The lock
                // ends with this block, before the fault or the reply, and a request to "/panic"
                // is therefore recorded too.
                std::lock_guard lock(mutex_);
                seen_.push_back({request.method, request.host, request.path, request.target,
                                 request.remoteAddress});
            }
            if (request.path == "/panic") {
                throw std::runtime_error("boom");
            }
            response.SetHeader("Server", "test");
            response.SetHeader("Content-Length", "1");  // the server frames the body itself
            response.body = Body::Of("path=" + request.path);
            if (request.path == "/not-modified") {
                response.status = 304;
            }
            co_return;
        };
    }
    // Returns a copy taken under the lock, so the caller can index it while the server keeps
    // recording.
    std::vector<Seen> Seen_() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// The handler captures the recorder's address. Members are destroyed in reverse order, so with the
// recorder declared first the server is gone before it; swapping the two would leave a late
// request writing to a dead recorder.
class ServerTest : public ::testing::Test {
protected:
    Recorder recorder;
    LoopbackServer server{recorder.MakeHandler()};
};

// Polls `done` until it holds; fails the test with `what` when the harness's bound for giving up
// passes first (a bound on the test, not a limit the server must keep).
template <class Predicate>
::testing::AssertionResult Eventually(Predicate done, std::string_view what) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before the clock, so one that already holds succeeds at once. It
    // runs on the calling thread and must only read what may be read while the server's threads
    // write, such as atomics or the locked log.
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return ::testing::AssertionFailure() << "never happened: " << what;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
    Client client(server.Port());
    // Both requests leave in one write, so the second is already at the server while the first is
    // answered. The replies carry no number; only their order on the connection ties them to the
    // requests.
    client.Send(
        "GET /first HTTP/1.1\r\nHost: a.example\r\n\r\n"
        "GET /second HTTP/1.1\r\nHost: a.example\r\n\r\n");
    auto first = client.Read();
    auto second = client.Read();
    EXPECT_EQ(first.body(), "path=/first");
    EXPECT_EQ(second.body(), "path=/second");
    EXPECT_TRUE(first.keep_alive());

    // Sent after both replies were read, so this request finds the connection idle, unlike the
    // pipelined pair above.
    client.Send("GET /third HTTP/1.1\r\nHost: a.example\r\n\r\n");
    EXPECT_EQ(client.Read().body(), "path=/third");
    EXPECT_EQ(recorder.Seen_().size(), 3u);
}

TEST_F(ServerTest, ResponseCarriesDateAndTheRealContentLength) {
    Client client(server.Port());
    client.Send("GET /abc HTTP/1.1\r\nHost: a.example\r\n\r\n");
    auto response = client.Read();
    EXPECT_EQ(response.result_int(), 200);
    // "path=/abc" is 9 bytes. The handler had set a length of "1", so this and the count below
    // show that its value was replaced, not joined by a second header.
    EXPECT_EQ(response[http::field::content_length], "9");
    EXPECT_EQ(response.count(http::field::content_length), 1u);
    EXPECT_EQ(response[http::field::server], "test");
    std::string date(response[http::field::date]);
    // Checks the form of an HTTP date only; the time itself is not compared with a clock.
    EXPECT_TRUE(std::regex_match(
        date, std::regex(
                  R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
        << date;
}

TEST_F(ServerTest, HeadGetsTheFullLengthButNoBody) {
    Client client(server.Port());
    // The GET behind the HEAD shows that no body bytes were sent for the HEAD.
    client.Send(
        "HEAD /page HTTP/1.1\r\nHost: a.example\r\n\r\n"
        "GET /next HTTP/1.1\r\nHost: a.example\r\n\r\n");
    // The reply is read as a head alone, because it announces the 10 bytes of "path=/page" without
    // sending them. A reader that trusted the length would take 10 bytes of the next reply
    // instead.
    auto head = client.Read(true);
    EXPECT_EQ(head[http::field::content_length], "10");
    auto next = client.Read();
    EXPECT_EQ(next.body(), "path=/next");
}

TEST_F(ServerTest, NotModifiedHasNeitherBodyNorLength) {
    Client client(server.Port());
    client.Send(
        "GET /not-modified HTTP/1.1\r\nHost: a.example\r\n\r\n"
        "GET /next HTTP/1.1\r\nHost: a.example\r\n\r\n");
    std::string raw;
    // HTTP ends a 304 at its blank line whatever its headers say. Had the handler's body been
    // sent, its bytes would stand where the next status line is expected and the second read would
    // fail.
    auto first = client.Read();
    EXPECT_EQ(first.result_int(), 304);
    EXPECT_EQ(first.count(http::field::content_length), 0u);
    EXPECT_EQ(client.Read().body(), "path=/next");
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveIsAsked) {
    {
        Client client(server.Port());
        // Without keep-alive, HTTP/1.0 closes after the reply. ReadToEnd therefore returns, and no
        // Connection header is needed to announce it.
        client.Send("GET /old HTTP/1.0\r\n\r\n");
        std::string raw = client.ReadToEnd();
        EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw;
        EXPECT_TRUE(raw.ends_with("path=/old")) << raw;
        EXPECT_EQ(raw.find("Connection:"), std::string::npos) << raw;
    }
    {
        Client client(server.Port());
        // HTTP/1.0 persists only when the client asks and the server confirms it in its reply. The
        // second request on the same connection shows that the promise is kept.
        client.Send("GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        auto one = client.Read();
        EXPECT_EQ(one[http::field::connection], "keep-alive");
        client.Send("GET /two HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_EQ(client.Read().body(), "path=/two");
    }
    {
        Client client(server.Port());
        // The opposite default: HTTP/1.1 would stay open, so the close has to be asked for, and
        // the server both announces and performs it.
        client.Send("GET /bye HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        auto bye = client.Read();
        EXPECT_EQ(bye[http::field::connection], "close");
        EXPECT_TRUE(client.Closed());
    }
    auto seen = recorder.Seen_();
    // "/old", "/one", "/two" and "/bye", in that order, since the client waits for each reply
    // before sending the next request.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].host, "");  // HTTP/1.0 needs no Host
}

TEST_F(ServerTest, RequestBodiesAreReadAndDropped) {
    Client client(server.Port());
    std::string large(200 * 1024, 'x');
    // Each body must be consumed to its last byte for the following request line to be found. The
    // chunked one has a size with an extension, a trailer, and chunk data reading "GET ", which
    // would look like a new request if the server resumed too early.
    client.Send(
        "POST /sized HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
        "POST /chunked HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n4;ext=1\r\nGET \r\n0\r\nTrailer: x\r\n\r\n"
        "PUT /large HTTP/1.1\r\nHost: a\r\nContent-Length: " +
        std::to_string(large.size()) + "\r\n\r\n" + large +
        "GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(client.Read().body(), "path=/sized");
    EXPECT_EQ(client.Read().body(), "path=/chunked");
    EXPECT_EQ(client.Read().body(), "path=/large");
    EXPECT_EQ(client.Read().body(), "path=/after");
    auto seen = recorder.Seen_();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[2].method, "PUT");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
    Client client(server.Port());
    // Announces 3 body bytes but holds them back. A server that waited for the body before sending
    // the interim reply would leave both sides waiting for each other.
    client.Send(
        "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    auto interim = client.Read();
    EXPECT_EQ(interim.result_int(), 100);
    // The body follows only after the 100 reply; the final reply then comes on the same
    // connection.
    client.Send("abc");
    EXPECT_EQ(client.Read().body(), "path=/upload");
}

// A raw request and the host and path the handler must see for it.
struct TargetCase {
    const char* name;
    std::string request;
    std::string host;
    std::string path;
};

TEST_F(ServerTest, HostAndPathComeFromTheRequestAsSent) {
    // The path loses its query and is decoded once: "/a%20b/%C3%A9%2Fc?x=%41" becomes "/a b/", the
    // two bytes C3 A9, and "/c", with the encoded slash now an ordinary one. An absolute target
    // overrides the Host header, drops user info, keeps its port, and yields an empty path, not
    // "/", when it has none.
    const std::vector<TargetCase> cases = {
        {"host header kept with port and case",
         "GET / HTTP/1.1\r\nHost: Alpha.Pages.Example:8888\r\n\r\n", "Alpha.Pages.Example:8888",
         "/"},
        {"path percent-decoded", "GET /a%20b/%C3%A9%2Fc?x=%41 HTTP/1.1\r\nHost: h\r\n\r\n", "h",
         "/a b/\xC3\xA9/c"},
        {"double slash stays a path", "GET //x/y HTTP/1.1\r\nHost: h\r\n\r\n", "h", "//x/y"},
        {"absolute form host wins",
         "GET http://Abs.Example:81/p%41th?q HTTP/1.1\r\nHost: h\r\n\r\n", "Abs.Example:81",
         "/pAth"},
        {"absolute form without path", "GET http://abs.example HTTP/1.1\r\nHost: h\r\n\r\n",
         "abs.example", ""},
        {"absolute form with user info", "GET http://u:p@abs.example/x HTTP/1.1\r\nHost: h\r\n\r\n",
         "abs.example", "/x"},
        {"absolute form with IPv6 host", "GET http://[::1]:8080/ HTTP/1.1\r\nHost: h\r\n\r\n",
         "[::1]:8080", "/"},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "h", "*"},
        {"empty host header", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.Port());
        // The recorder is shared by all cases, so the check is for growth by exactly one, and the
        // newest entry belongs to this case.
        size_t before = recorder.Seen_().size();
        client.Send(c.request);
        EXPECT_EQ(client.Read().result_int(), 200);
        auto seen = recorder.Seen_();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().host, c.host);
        EXPECT_EQ(seen.back().path, c.path);
        // The peer address the handler sees must be the client's own end of the connection, in the
        // same "ip:port" text.
        EXPECT_EQ(seen.back().remote, client.LocalAddress());
    }
}

// The status line is the complete first line without its CRLF, including any text after the
// standard reason.
struct RejectCase {
    const char* name;
    std::string request;
    std::string statusLine;
};

TEST_F(ServerTest, BadRequestsAreAnsweredByTheServerAndClosed) {
    // Several cases are about ambiguous framing: a length next to a transfer coding, or two
    // lengths that differ, would let two readers disagree on where the body ends, so they are
    // refused rather than resolved. Others differ only in how much the status line tells: a
    // missing Host names its cause, a bad escape does not.
    const std::vector<RejectCase> cases = {
        {"not http", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad percent escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"cut percent escape", "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"content-length and chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"chunked and content-length",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"other coding and content-length",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two different lengths",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.1 400 Bad Request"},
        {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"http/1.1 without host", "GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request: missing required Host header"},
        {"absolute form without host header", "GET http://h/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request: missing required Host header"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         "HTTP/1.1 400 Bad Request: too many Host headers"},
        {"head over the limit",
         "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(65 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"many fields over the limit",
         [] {
             std::string r = "GET / HTTP/1.1\r\nHost: h\r\n";
             // No single line is long here; the sum is. Each line takes 43 to 46 bytes, so 2000 of
             // them make about 91,000 bytes, more than the single 65 KiB field of the case before.
             for (int i = 0; i < 2000; ++i) {
                 r += "X-Field-" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
             }
             return r + "\r\n";
         }(),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"unsupported coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented: unsupported transfer encoding"},
        {"http/2 request line", "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version"},
        {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\n", "HTTP/1.1 400 Bad Request"},
        {"garbled version", "GET / HTTP/x.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = recorder.Seen_().size();
        Client client(server.Port());
        // A request the server would answer follows; it must not be answered.
        client.Send(c.request + "GET /never HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string raw = client.ReadToEnd();
        // The CRLF is part of the comparison, so a plain "400 Bad Request" does not match a reply
        // that goes on with ": missing required Host header".
        EXPECT_TRUE(raw.starts_with(c.statusLine + "\r\n")) << raw.substr(0, 200);
        EXPECT_THAT(raw, HasSubstr("\r\nConnection: close\r\n"));
        // "Server" is set by the test's handler, so its absence shows that the reply was made
        // without it.
        EXPECT_THAT(raw, ::testing::Not(HasSubstr("Server:")));
        // The search starts at 1 to skip the reply's own status line at 0; another match would be
        // an answer to "/never".
        EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "a second reply: " << raw;
        // Holds for the bad chunk as well, although its head is well formed: the handler must not
        // run before the body has been read.
        EXPECT_EQ(recorder.Seen_().size(), before);
    }
}

TEST_F(ServerTest, EmptyLinesBeforeARequestAreIgnored) {
    Client client(server.Port());
    // One empty line stands before the first request and two before the second, so both the start
    // of a connection and the gap between requests are covered.
    client.Send(
        "\r\nGET /one HTTP/1.1\r\nHost: h\r\n\r\n\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.Read().body(), "path=/one");
    EXPECT_EQ(client.Read().body(), "path=/two");
}

TEST_F(ServerTest, HeadJustUnderTheLimitIsServed) {
    Client client(server.Port());
    // 60 KiB in one field passes, while the 65 KiB field of the reject cases gets a 431. The two
    // together bracket the limit on the head.
    client.Send("GET /fits HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(60 * 1024, 'a') +
                "\r\n\r\n");
    EXPECT_EQ(client.Read().body(), "path=/fits");
}

TEST_F(ServerTest, PeerClosingMidRequestEndsQuietly) {
    LogCapture logs;
    {
        Client client(server.Port());
        // The blank line that ends a head is missing, so the server is still reading when the
        // client goes out of scope and closes.
        client.Send("GET /cut HTTP/1.1\r\nHost: h\r\n");
    }
    Client client(server.Port());
    // A second connection shows that the server still serves. The log must stay empty, because a
    // peer that leaves is ordinary and not an error.
    client.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.Read().body(), "path=/ok");
    EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(ServerTest, HandlerFaultIsLoggedAndEndsOnlyItsConnection) {
    LogCapture logs;
    // Opened and used before the fault and kept open across it, so that the last request below
    // shows this connection was left alone.
    Client bystander(server.Port());
    bystander.Send("GET /before HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(bystander.Read().body(), "path=/before");

    Client victim(server.Port());
    // "/never" is already at the server when the handler throws. It must be discarded with the
    // connection, not served as the next request.
    victim.Send("GET /panic HTTP/1.1\r\nHost: h\r\n\r\nGET /never HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(victim.ReadToEnd(), "");  // no reply at all, then closed

    auto lines = logs.Lines();
    // One fault gives one line, with the peer's address and the exception's text; the address is
    // what tells the failing connection from the bystander.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("http: panic serving " + victim.LocalAddress() + ": boom"));
    // The line has to begin with the time stamp, directly followed by the message.
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http)")))
        << lines[0];

    bystander.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(bystander.Read().body(), "path=/after");
}

// Replies whose bodies come from a TestSource, chosen by path.
class StreamedBodyTest : public ::testing::Test {
protected:
    // Shared with the sources the handler makes, so their calls and their destruction can still be
    // seen after a reply has ended. It is declared first because the server's handler is built
    // from it.
    std::shared_ptr<testing::TestSource::Probe> probe =
        std::make_shared<testing::TestSource::Probe>();
    LoopbackServer server{testing::SourceHandler(probe)};
};

TEST_F(StreamedBodyTest, FramedByLengthChunksOrTheConnectionsEnd) {
    // For a kept connection, names the header that frames the body and its value. The last case
    // has neither, as only the close marks the end.
    struct Case {
        const char* request;
        http::field framing;
        const char* value;
        bool keepAlive;
    } cases[] = {
        {"GET /known HTTP/1.1\r\nHost: h\r\n\r\n", http::field::content_length, "11", true},
        {"GET /unknown HTTP/1.1\r\nHost: h\r\n\r\n", http::field::transfer_encoding, "chunked",
         true},
        {"GET /known HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", http::field::content_length, "11",
         true},
        // HTTP/1.0 has no chunks: the connection's end ends the body, keep-alive or not.
        {"GET /unknown HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Client client(server.Port());
        // The pipelined request tells the two outcomes apart: on a kept connection it is answered,
        // which proves where the body ended; on the closing one it must get no reply.
        client.Send(std::string(c.request) + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
        if (c.keepAlive) {
            auto reply = client.Read();
            EXPECT_EQ(reply.body(), "hello world");
            EXPECT_EQ(reply[c.framing], c.value);
            EXPECT_EQ(client.Read().body(), "path=/next");
            continue;
        }
        boost::system::error_code end;
        std::string raw = client.ReadToEnd(&end);
        // Without a length or chunks, a clean end is the client's only sign that the body is
        // whole. A reset here would mean a cut reply.
        EXPECT_EQ(end, asio::error::eof);
        // The body follows the blank line directly, with no chunk size in between, and nothing
        // comes after it.
        EXPECT_TRUE(raw.ends_with("\r\n\r\nhello world")) << raw;
        EXPECT_EQ(raw.find("Content-Length"), std::string::npos) << raw;
        EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos) << raw;
        EXPECT_EQ(raw.find("Connection: keep-alive"), std::string::npos) << raw;
    }
}

TEST_F(StreamedBodyTest, HeadSendsTheHeadOnlyAndNeverAsksTheSource) {
    Client client(server.Port());
    client.Send(
        "HEAD /unknown HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    auto head = client.Read(true);
    // The head is the one a GET would get, chunked framing included, but not even the empty last
    // chunk may follow; the next reply would be unreadable behind it.
    EXPECT_EQ(head[http::field::transfer_encoding], "chunked");
    EXPECT_EQ(client.Read().body(), "path=/next");
    // The count is read only after the source is gone, so a late call cannot slip in after the
    // check.
    probe->WaitDestroyed();
    EXPECT_EQ(probe->nexts.load(), 0);
}

TEST_F(StreamedBodyTest, AFailingOrMiscountedSourceCutsTheReplyWithAReset) {
    // One source fails and two deliver a different amount than they should. By then the head is
    // out and no error status can be sent, so the broken connection has to tell the client.
    for (const char* path : {"/fail", "/short", "/long"}) {
        SCOPED_TRACE(path);
        Client client(server.Port());
        client.Send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path) +
                    "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
        boost::system::error_code end;
        std::string raw = client.ReadToEnd(&end);
        // A reset, not a clean end, so the client cannot take what it has for the complete body.
        EXPECT_EQ(end, asio::error::connection_reset) << raw;
        // The empty last chunk would declare a chunked body complete, so it must not be sent after
        // a failure.
        EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << raw;
        EXPECT_EQ(raw.find("path=/next"), std::string::npos) << raw;
    }
}

TEST_F(StreamedBodyTest, AClientThatLeavesEndsAnEndlessBody) {
    {
        // The inner scope closes the client while chunks are still coming.
        Client client(server.Port());
        client.Send("GET /endless HTTP/1.1\r\nHost: h\r\n\r\n");
        auto reply = client.Read(true);  // the head only; the body is still coming
        EXPECT_EQ(reply[http::field::transfer_encoding], "chunked");
    }
    // The body has no end of its own, so the source is let go only because the server noticed that
    // the client left.
    probe->WaitDestroyed();
    // Shows that the source had been asked for data, so the release above ended a body already in
    // progress.
    EXPECT_GT(probe->nexts.load(), 0);
}

// Client time limits, all at a fraction of a second. "/slow" answers after three times that,
// "/endless" never ends its body, "/held" waits until the test lets it go.
class ClientTimeLimits : public ::testing::Test {
protected:
    // "/slow" thus takes 900 ms, three times what a silent client is allowed.
    static constexpr auto kLimit = std::chrono::milliseconds(300);

    std::shared_ptr<testing::TestSource::Probe> probe =
        std::make_shared<testing::TestSource::Probe>();
    // More than the socket buffers of both ends take (the client's kept small).
    const SharedBody fileBody = Body::Sealed(std::string(16 * 1024 * 1024, 'f'),
                                             std::make_shared<vesk::body::FileAllowance>(1));
    // A promise can be fulfilled once, so a test may request "/held" only once; a second set_value
    // would throw inside the handler.
    std::promise<void> heldReached;
    // Points at a timer in the waiting handler's coroutine frame, so it is valid only while that
    // handler waits. Use it on the loop alone, as timers are not made for use from two threads at
    // once.
    asio::steady_timer* held = nullptr;  // on the server's one loop
    LoopbackServer server{
        [this](const Request& request, Response& response) -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            if (request.path == "/slow") {
                // With as_tuple the wait returns its error as a value, so a cancelled timer does
                // not throw and the handler goes on to answer.
                asio::steady_timer timer(executor, 3 * kLimit);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            } else if (request.path == "/held") {
                // An expiry at the far end of the clock does not come by itself; cancelling the
                // timer is what ends the wait.
                asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
                held = &timer;
                // Signalled after the pointer is set, so a test that has waited for it can rely on
                // the pointer.
                heldReached.set_value();
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            } else if (request.path == "/endless") {
                response.bodySource = testing::SourceForPath(request.path, probe);
                co_return;
            } else if (request.path == "/file") {
                response.body = fileBody;
                co_return;
            }
            response.body = Body::Of("path=" + request.path);
        },
        {},
        1,
        testing::ClientLimits(kLimit)};

    // Runs ReclaimIdleConnections on the server's loop.
    std::size_t Reclaim(std::size_t count) {
        // Connections belong to their loop's thread, so the call is posted there and its count
        // comes back through the promise. Capturing locals by reference works because get() blocks
        // until the task has run; called from the loop itself, it would wait for ever.
        std::promise<std::size_t> closed;
        asio::post(server.Io(), [&] {
            closed.set_value(ReclaimIdleConnections(server.Io().get_executor(), count));
        });
        return closed.get_future().get();
    }
};

TEST_F(ClientTimeLimits, ClientsThatKeepTheServerWaitingAreClosedQuietly) {
    LogCapture logs;
    // The cases differ in what the server is waiting for: the first byte, the rest of a head, the
    // next request, or the rest of a second head.
    struct Case {
        const char* title;
        std::string sent;
        bool answered;  // a reply comes first, then the connection idles
    } cases[] = {
        {"nothing after the accept", "", false},
        {"half a request head", "GET /page HTTP/1.1\r\nHo", false},
        {"idle keep-alive", "GET /page HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"second head cut off", "GET /page HTTP/1.1\r\nHost: h\r\n\r\nGET /again HT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Client client(server.Port());
        client.Send(c.sent);
        if (c.answered) {
            EXPECT_EQ(client.Read().body(), "path=/page");
        }
        boost::system::error_code end;
        // For the answered cases the reply was consumed above, so an empty rest means that no
        // error reply is sent at the time limit.
        EXPECT_EQ(client.ReadToEnd(&end), "");
        // The limit ends the connection cleanly; nothing was cut short, so there is no reset.
        EXPECT_EQ(end, asio::error::eof);
    }
    EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
}

TEST_F(ClientTimeLimits, AHandlerMayRunLongerThanEveryLimit) {
    Client client(server.Port());
    // The 900 ms spent in the handler are the server's own time, so the 300 ms limits on the
    // client must not run during it.
    client.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.Read().body(), "path=/slow");
}

TEST(ClientSendLimit, AClientThatTakesNoReplyBytesIsDropped) {
    // Every other limit closes a connection after kLimit; the send limit alone is three times
    // that, so a drop before then came from another limit.
    constexpr auto kLimit = std::chrono::milliseconds(300);
    // 900 ms against 300 ms for the others: a drop at about 300 ms would show that a different
    // limit had fired.
    const auto kept = 3 * kLimit;
    limits::Limits limits = testing::ClientLimits(kLimit);
    limits.send = kept;
    auto probe = std::make_shared<testing::TestSource::Probe>();
    LoopbackServer server{
        [probe](const Request& request, Response& response) -> asio::awaitable<void> {
            response.bodySource = testing::SourceForPath(request.path, probe);
            co_return;
        },
        {},
        1,
        limits};
    // Taken before connecting, so the measured time also covers the connection's setup and the
    // filling of the socket buffers.
    const auto start = std::chrono::steady_clock::now();
    Client client(server.Port());
    client.Send("GET /endless HTTP/1.1\r\nHost: h\r\n\r\n");
    // The client reads nothing: once the socket buffers are full, the send limit runs. The
    // connection's end lets go of the body source.
    const auto giveUp = start + std::chrono::seconds(60);  // a bound on the test
    // The client cannot be asked, since reading would take reply bytes and let the server send
    // again. The source's destruction is seen from the server's side instead.
    while (probe->destroyed.load() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the client was never dropped";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The watch's coarse clock may run a tick behind the test's.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kept - std::chrono::milliseconds(10));
}

TEST_F(ClientTimeLimits, AClientThatTakesNoBytesOfAFileBodyIsDropped) {
    // A sealed body has a descriptor only if it really lies in a file. Without this check the test
    // could pass on the in-memory path.
    ASSERT_GE(fileBody->fd(), 0);
    // A small buffer at the client leaves most of the 16 MiB unsent, so the server's write stalls
    // as the test needs.
    Client client(server.Port(), 64 * 1024);
    client.Send("GET /file HTTP/1.1\r\nHost: h\r\n\r\n");
    // The reply takes the body, and lets go of it once the send limit has closed the
    // connection.
    ASSERT_TRUE(Eventually([&] { return fileBody.use_count() > 1; }, "the reply took the body"));
    // The fixture holds one reference and the reply adds its own. Waiting first for more than one
    // matters: the count is also 1 before the request is served, and this check would pass at
    // once.
    ASSERT_TRUE(Eventually([&] { return fileBody.use_count() == 1; },
                           "the send limit closed the connection and let go of the body"));
    // The count includes the reply's head and is still below the body's size, so the reply was cut
    // and not finished.
    EXPECT_LT(client.ReadToEnd().size(), fileBody->size());
}

TEST_F(ClientTimeLimits, RunningOutOfDescriptorsClosesIdleThenStalledConnectionsOnly) {
    // Accepted in this order on the one loop: each has started before the next is served.
    Client stalled(server.Port());
    // A head cut off after "HT" leaves this connection waiting for its peer, but in the middle of
    // a request and not idle.
    stalled.Send("GET /page HT");
    Client busy(server.Port());
    busy.Send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
    // Waits until the handler runs, so that the request counts as in progress before anything is
    // reclaimed.
    heldReached.get_future().wait();
    Client idle(server.Port());
    idle.Send("GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(idle.Read().body(), "path=/page");

    EXPECT_EQ(Reclaim(1), 1u);
    EXPECT_TRUE(idle.Closed());  // the idle one first, though younger
    // Eight are asked for but one is closed: the stalled connection is all that still waits for
    // its peer, and the one inside a handler is not counted.
    EXPECT_EQ(Reclaim(8), 1u);
    EXPECT_TRUE(stalled.Closed());
    // The request in progress is not given up.
    asio::post(server.Io(), [this] { held->cancel(); });
    EXPECT_EQ(busy.Read().body(), "path=/held");
}

TEST(ServerResponse, LargeSharedBodyIsWrittenWholeFromMemoryOrItsFile) {
    // 3,145,745 bytes: the 17 on top keep the size off a round block boundary, so the last piece
    // is a short one.
    const std::string bytes(3 * 1024 * 1024 + 17, 'b');
    // Runs the same checks for both ways of sending, from memory and from a sealed file.
    for (SharedBody body :
         {Body::Of(bytes), Body::Sealed(bytes, std::make_shared<vesk::body::FileAllowance>(1))}) {
        SCOPED_TRACE(body->fd() >= 0 ? "in a file" : "in memory");
        LoopbackServer server([body](const Request&, Response& response) -> asio::awaitable<void> {
            response.body = body;
            co_return;
        });
        Client client(server.Port());
        // The HEAD between two GETs checks both neighbours: its reply is readable only if the
        // first body had exactly its length, and the last one only if the HEAD sent no body.
        client.Send(
            "GET / HTTP/1.1\r\nHost: h\r\n\r\nHEAD / HTTP/1.1\r\nHost: h\r\n\r\n"
            "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(client.Read().body(), bytes);
        auto head = client.Read(true);
        EXPECT_EQ(head[http::field::content_length], std::to_string(bytes.size()));
        EXPECT_EQ(head.body(), "");
        EXPECT_EQ(client.Read().body(), bytes);
    }
}

TEST(ServerResponse, AClientResettingMidwayThroughAFileBodyEndsOnlyItsConnection) {
    auto body = Body::Sealed(std::string(16 * 1024 * 1024, 'r'),
                             std::make_shared<vesk::body::FileAllowance>(1));
    // Makes sure that the transfer below really is one from a file.
    ASSERT_GE(body->fd(), 0);
    LoopbackServer server(
        [body](const Request& request, Response& response) -> asio::awaitable<void> {
            response.body = request.path == "/small" ? Body::Of("small") : body;
            co_return;
        });
    for (int i = 0; i < 3; ++i) {
        Client leaving(server.Port());
        leaving.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        // Reading a little first makes sure that the reply has begun; the reset then hits the
        // server in the middle of the 16 MiB.
        leaving.ReadSome();
        leaving.Reset();
    }
    Client next(server.Port());
    // After three aborted transfers the server must still accept and answer, so a broken send may
    // end its own coroutine but not the process or the loop.
    next.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(next.Read().body(), "small");
}

TEST(ServerResponse, HandlerMayWaitWithoutHoldingOthers) {
    // A handler that waits on a timer; requests on other connections go on meanwhile.
    std::atomic<int> waiting{0};
    // The server has a single loop, so both handlers share one thread. A wait that blocked the
    // thread instead of suspending the coroutine would hold up "/fast" as well.
    LoopbackServer server(
        [&waiting](const Request& request, Response& response) -> asio::awaitable<void> {
            if (request.path == "/slow") {
                ++waiting;
                asio::steady_timer timer(co_await asio::this_coro::executor,
                                         std::chrono::milliseconds(200));
                co_await timer.async_wait(asio::use_awaitable);
            }
            response.body = Body::Of(request.path);
        },
        {}, 1);
    Client slow(server.Port());
    slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    // "/fast" is sent only once the slow handler has started; otherwise it might be served before
    // there was anything to hold it up.
    ASSERT_TRUE(Eventually([&] { return waiting.load() > 0; }, "the slow handler started"));
    Client fast(server.Port());
    fast.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(fast.Read().body(), "/fast");
    EXPECT_EQ(slow.Read().body(), "/slow");
}

// Open connections are counted in the state they are in, and no longer once they end.
TEST(ServerConnections, CountedOpenByState) {
    using metrics::ConnectionState;
    std::atomic<bool> release{false};
    std::atomic<int> holding{0};
    LoopbackServer server(
        [&](const Request& request, Response& response) -> asio::awaitable<void> {
            if (request.path == "/hold") {
                ++holding;
                asio::steady_timer timer(co_await asio::this_coro::executor);
                // Polls with a 1 ms timer instead of blocking, so the loop stays free for the
                // other connections while this request counts as open.
                while (!release.load()) {
                    timer.expires_after(std::chrono::milliseconds(1));
                    co_await timer.async_wait(asio::use_awaitable);
                }
            }
            response.body = Body::Of(request.path);
        },
        {}, 2);
    // Totals of the whole process, taken before the first client. Later counts are differences
    // from this, so what earlier tests left in them does not matter.
    const metrics::Totals base = metrics::Sum();
    // [handshake, request, idle, http2] relative to the start.
    using Open = std::array<std::int64_t, metrics::kConnectionStates>;
    auto openNow = [&] {
        const metrics::Totals now = metrics::Sum();
        Open open{};
        for (std::size_t i = 0; i < open.size(); ++i) {
            // Signed, so that a count that fell below the starting point shows as a negative
            // number in the failure text.
            open[i] = static_cast<std::int64_t>(now.connections[i] - base.connections[i]);
        }
        return open;
    };
    // Polls because the server changes state on its own thread: a client can have read its reply
    // before the connection is counted as idle.
    auto expectOpen = [&](Open want, std::string_view step) {
        EXPECT_TRUE(Eventually([&] { return openNow() == want; }, step))
            << step << ": request " << openNow()[1] << ", idle " << openNow()[2];
    };
    // Optional, so that the test can close this client at a chosen step with reset().
    std::optional<Client> waiting(server.Port());
    waiting->Send("GET /a HTTP/1.1\r\nHost: h\r\n");  // a head not yet whole
    expectOpen({0, 1, 0, 0}, "a head arriving");
    std::optional<Client> kept(server.Port());
    kept->Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(kept->Read().body(), "/a");
    // The first client's unfinished head still counts as a request; the second connection moved
    // from request to idle when its reply was done.
    expectOpen({0, 1, 1, 0}, "one idle after its reply");
    Client held(server.Port());
    held.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return holding.load() > 0; }, "the handler runs"));
    // A head still arriving and a running handler are the same state, so the request count is 2
    // here.
    expectOpen({0, 2, 1, 0}, "a handler running");
    release = true;
    EXPECT_EQ(held.Read().body(), "/hold");
    expectOpen({0, 1, 2, 0}, "the handler done");
    waiting.reset();
    kept.reset();
    // Only the client of "/hold" is left, idle after its reply. The closed ones leave both counts,
    // whichever state they were in.
    expectOpen({0, 0, 1, 0}, "two closed by their clients");
}

TEST(ServerLoops, ConnectionsAreSpreadOverTheLoopsAndStayOnTheirs) {
    // Each connection's requests are handled by its own loop's thread, the loops taken in turn.
    std::mutex mutex;
    // Keyed by the peer's address, which is unique only while the clients stay open, as a closed
    // client's port may be used again.
    std::map<std::string, std::set<std::thread::id>> threadsByConnection;
    LoopbackServer server(
        [&](const Request& request, Response& response) -> asio::awaitable<void> {
            {
                std::lock_guard lock(mutex);
                threadsByConnection[request.remoteAddress].insert(std::this_thread::get_id());
            }
            response.body = Body::Of("ok");
            co_return;
        },
        {}, 3);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<Client>(server.Port()));
        // Several requests per connection, because one alone could not show that a connection
        // stays on its thread.
        for (int n = 0; n < 3; ++n) {
            clients.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
            EXPECT_EQ(clients.back()->Read().body(), "ok");
        }
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(threadsByConnection.size(), 6u);
    std::map<std::thread::id, int> connectionsByThread;
    // One thread per connection shows that it did not move; 6 connections over 3 loops taken in
    // turn give 2 for each thread.
    for (const auto& [connection, threads] : threadsByConnection) {
        EXPECT_EQ(threads.size(), 1u) << connection;
        ++connectionsByThread[*threads.begin()];
    }
    ASSERT_EQ(connectionsByThread.size(), 3u);
    for (const auto& [thread, connections] : connectionsByThread) EXPECT_EQ(connections, 2);
}

TEST(ServerLoops, ClientsQueuedBeforeTheAcceptAreAllServedInTurn) {
    // The clients wait in the listener's queue before anything accepts, more of them than one
    // hand-over to the loops takes: each is served, on one loop, the loops still taken in turn.
    constexpr int kClients = 40;
    std::mutex mutex;
    std::map<std::string, std::set<std::thread::id>> threadsByConnection;
    Handler handler = [&](const Request& request, Response& response) -> asio::awaitable<void> {
        {
            std::lock_guard lock(mutex);
            threadsByConnection[request.remoteAddress].insert(std::this_thread::get_id());
        }
        response.body = Body::Of("ok");
        co_return;
    };
    // Set up by hand because the clients must connect before accepting starts. Nothing runs on the
    // loops until Run() is called below.
    EventLoops loops(3);
    // Port 0 lets the system choose a free port, which the clients then read from the listener's
    // local endpoint.
    auto listener = Listen(loops.Accepting(), "127.0.0.1:0");
    ASSERT_TRUE(listener);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(listener->local_endpoint().port()));
        // Works with nobody accepting: the kernel completes the connection in the listener's queue
        // and keeps the request bytes until the server reads them.
        clients.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    asio::co_spawn(loops.Accepting(), ServeHttp(*listener, handler, {}, &loops), asio::detached);
    std::thread runner([&] { loops.Run(); });
    for (auto& client : clients) {
        EXPECT_EQ(client->Read().body(), "ok");
        // A second request on each connection would reveal one that changed loops after its first.
        client->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(client->Read().body(), "ok");
    }
    // Stops the loops and joins their runner before the map is examined, while the listener and
    // the handler they use are still alive.
    loops.Stop();
    runner.join();
    std::lock_guard lock(mutex);
    ASSERT_EQ(threadsByConnection.size(), std::size_t(kClients));
    std::map<std::thread::id, int> connectionsByThread;
    for (const auto& [connection, threads] : threadsByConnection) {
        EXPECT_EQ(threads.size(), 1u) << connection;
        ++connectionsByThread[*threads.begin()];
    }
    ASSERT_EQ(connectionsByThread.size(), 3u);
    for (const auto& [thread, connections] : connectionsByThread) {
        // 40 connections over 3 loops cannot be even: 40 / 3 is 13, so taking turns gives 14, 13
        // and 13. Any count outside 13 to 14 means that a turn was skipped.
        EXPECT_GE(connections, kClients / 3);
        EXPECT_LE(connections, kClients / 3 + 1);
    }
}

TEST(ServerLoops, AcceptedConnectionsHaveNoNagleDelayAndProbeEveryFifteenSeconds) {
    struct Options {
        int noDelay = -1, keepAlive = -1, idle = -1, interval = -1;
    };
    // Fulfilled by the starter, so this test can take one connection only.
    std::promise<Options> seen;
    EventLoops loops(1);
    auto listener = Listen(loops.Accepting(), "127.0.0.1:0");
    ASSERT_TRUE(listener);
    ConnectionStarter start = [&seen](TcpSocket socket, std::string) {
        auto get = [&](int level, int name) {
            int value = -1;
            socklen_t length = sizeof value;
            ::getsockopt(socket.native_handle(), level, name, &value, &length);
            return value;
        };
        // Read inside the starter because it owns the socket: when it returns, the parameter is
        // destroyed and the connection closes. Only the plain numbers leave it.
        seen.set_value({.noDelay = get(IPPROTO_TCP, TCP_NODELAY),
                        .keepAlive = get(SOL_SOCKET, SO_KEEPALIVE),
                        .idle = get(IPPROTO_TCP, TCP_KEEPIDLE),
                        .interval = get(IPPROTO_TCP, TCP_KEEPINTVL)});
    };
    asio::co_spawn(loops.Accepting(), AcceptLoop(*listener, start, &loops), asio::detached);
    std::thread runner([&] { loops.Run(); });
    Client client(listener->local_endpoint().port());
    Options options = seen.get_future().get();
    loops.Stop();
    runner.join();
    // For an on/off option the system reports some non-zero value when it is on, not necessarily
    // 1.
    EXPECT_NE(options.noDelay, 0);
    EXPECT_NE(options.keepAlive, 0);
    // Seconds: the first probe after 15 s of silence, further ones every 15 s.
    EXPECT_EQ(options.idle, 15);
    EXPECT_EQ(options.interval, 15);
}

// A connection whose first bytes the server read itself (a protocol check, say) before the
// HTTP/1.x loop took over: those bytes still start the first request, pipelined ones follow.
TEST(ServerAlreadyRead, BytesReadAheadComeFirst) {
    Recorder recorder;
    Handler handler = recorder.MakeHandler();
    EventLoops loops(1);
    auto listener = Listen(loops.Accepting(), "127.0.0.1:0");
    ASSERT_TRUE(listener);
    ConnectionServer serve = [&handler](TcpSocket socket,
                                        std::string remote) -> asio::awaitable<void> {
        std::array<char, 8> ahead;
        // Completes with all 8 bytes or with an error, for instance when the peer closes earlier.
        // For this client they are "GET /ahe", a cut in the middle of the path.
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(ahead),
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        static const Http1Options options;
        // The view points into the array in this coroutine's frame, which stays alive because the
        // call is awaited here; a detached call would leave it dangling.
        co_await ServeHttp1(socket, handler, remote, options, std::string_view(ahead.data(), n));
    };
    asio::co_spawn(loops.Accepting(), AcceptLoop(*listener, SpawnEach(serve), &loops),
                   asio::detached);
    std::thread runner([&] { loops.Run(); });
    {
        Client client(listener->local_endpoint().port());
        client.Send(
            "GET /ahead HTTP/1.1\r\nHost: a.example\r\n\r\nGET /next HTTP/1.1\r\nHost: b\r\n\r\n");
        EXPECT_EQ(client.Read().body(), "path=/ahead");
        EXPECT_EQ(client.Read().body(), "path=/next");
    }
    loops.Stop();
    runner.join();
    ASSERT_EQ(recorder.Seen_().size(), 2u);
    // The path was split between the bytes read ahead, "/ahe", and those still in the socket,
    // "ad", so the whole target shows that they were joined without loss.
    EXPECT_EQ(recorder.Seen_()[0].target, "/ahead");
}

TEST(AcceptBackoff, DoublesFromFiveMillisecondsToOneSecondAndStartsOver) {
    detail::AcceptBackoff backoff;
    std::vector<long> waits;
    for (int i = 0; i < 10; ++i) {
        waits.push_back(backoff.Next().count());
    }
    // 640 doubled would be 1280, so the wait is capped at 1000 and stays there.
    EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
    backoff.Reset();
    // Starting over means the next wait is 5 ms itself, not the step after it.
    EXPECT_EQ(backoff.Next().count(), 5);
}

TEST(AcceptBackoff, OnlyPassingFailuresAreRetried) {
    using boost::system::error_code;
    using boost::system::system_category;
    // These pass by themselves or concern one connection only: no free descriptor or memory at the
    // moment, or a peer gone before it was accepted.
    for (int temporary : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, EAGAIN}) {
        EXPECT_TRUE(detail::IsTemporaryAcceptError(error_code(temporary, system_category())))
            << temporary;
    }
    // Here the listener itself is unusable, so another attempt would fail the same way.
    for (int permanent : {EBADF, EINVAL, ENOTSOCK, EFAULT}) {
        EXPECT_FALSE(detail::IsTemporaryAcceptError(error_code(permanent, system_category())))
            << permanent;
    }
    // A pending accept ends with this when its acceptor is closed. Treating it as temporary would
    // keep the loop retrying on a closed listener.
    EXPECT_FALSE(detail::IsTemporaryAcceptError(asio::error::operation_aborted));
}

// Holds the soft descriptor limit at the lowest free descriptor number, so that no new
// descriptor can be made, until Release() or the end of the scope.
class DescriptorsExhausted {
public:
    // dup() returns the lowest free number, and a soft limit of N allows the numbers below N. If
    // the probe gets 9, then 0 to 8 are taken and a limit of 9 leaves none to hand out.
    // Descriptors that are already open go on working. On a failure held_ stays false, which
    // callers must check through Held().
    DescriptorsExhausted() {
        if (getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
        const int probe = ::dup(0);
        if (probe < 0) return;
        ::close(probe);
        rlimit tight = old_;
        // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise
        // the soft one again without privileges.
        tight.rlim_cur = static_cast<rlim_t>(probe);
        held_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    // A copy would restore the old limit while the other object still counts on holding it.
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
    ~DescriptorsExhausted() { Release(); }

    bool Held() const { return held_; }
    // True when the old limit is back (or was never changed).
    bool Release() {
        if (!held_) return true;
        // Cleared before the call, so that the destructor does nothing after an explicit release.
        held_ = false;
        return setrlimit(RLIMIT_NOFILE, &old_) == 0;
    }

private:
    rlimit old_{};
    bool held_ = false;
};

// Runs out of descriptors on purpose: accepting fails with EMFILE, the loop logs and waits,
// and serves the waiting peer once descriptors are free again.
TEST(AcceptLoop, RetriesAfterRunningOutOfDescriptors) {
    LogCapture logs;
    Recorder recorder;
    LoopbackServer server(recorder.MakeHandler(), {}, 1);
    asio::io_context clientIo;
    tcp::socket client(clientIo);
    // Opening creates the client's descriptor now, while there still are some; connecting later
    // needs no new one.
    client.open(tcp::v4());

    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.Held());
    // Succeeds although the server cannot accept: the kernel finishes the handshake and leaves the
    // connection in the listener's queue, which is what makes accepting fail for want of a
    // descriptor.
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
    // Two failed attempts: the back-off doubles.
    const bool doubled = Eventually([&] { return logs.Contains("; retrying in 10ms"); },
                                    "a second accept failure logged");
    // Restored before the result of the wait is checked, so the next retry can accept the client.
    ASSERT_TRUE(exhausted.Release());
    ASSERT_TRUE(doubled);

    asio::write(client, asio::buffer(std::string_view("GET /x HTTP/1.1\r\nHost: h\r\n\r\n")));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    // Blocks until the back-off in progress has run out and the queued connection has been
    // accepted and served.
    http::read(client, buffer, response);
    EXPECT_EQ(response.body(), "path=/x");

    auto lines = logs.Lines();
    // More failures may have been logged before the release took effect, so only the first two are
    // checked, at 5 ms and 10 ms.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("http: Accept error: accept tcp 127.0.0.1:" +
                                    std::to_string(server.Port()) +
                                    ": accept4: too many open files; retrying in 5ms"));
    EXPECT_THAT(lines[1], HasSubstr("http: Accept error: accept tcp 127.0.0.1:" +
                                    std::to_string(server.Port()) +
                                    ": accept4: too many open files; retrying in 10ms"));
}

// The waits the accept failures logged since line `from`, in order ("5ms", "10ms", ...).
std::vector<std::string> loggedRetryWaits(const LogCapture& logs, std::size_t from = 0) {
    static const std::regex retry("http: Accept error: .*; retrying in (\\S+)");
    std::vector<std::string> waits;
    auto lines = logs.Lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        std::smatch m;
        // The match refers to the text of lines[i], which outlives it; the captured wait is copied
        // into the result.
        if (std::regex_search(lines[i], m, retry)) waits.push_back(m[1]);
    }
    return waits;
}

// Out of descriptors with nothing to give up, each failure is logged and the wait doubles; a
// success starts it over at 5 ms; with an idle connection to give up, the failure is still
// logged and waited for, and the idle one makes room for the newcomer.
TEST(AcceptLoop, LogsEachFailureWithADoublingWaitAndShedsIdleConnections) {
    LogCapture logs;
    Recorder recorder;
    LoopbackServer server(recorder.MakeHandler(), {}, 1);
    asio::io_context clientIo;
    tcp::socket first(clientIo);
    tcp::socket second(clientIo);
    // Both clients get their descriptors before the first shortage, so the later connects need
    // none.
    first.open(tcp::v4());
    second.open(tcp::v4());
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), server.Port());
    // As printed in the log, hence "1s" and not "1000ms" once the cap is reached.
    const std::vector<std::string> doubling = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                               "160ms", "320ms", "640ms", "1s",   "1s"};
    auto exchange = [](tcp::socket& client, std::string_view path) {
        asio::write(client, asio::buffer(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path)));
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(client, buffer, response);
        return response.body();
    };

    // Optional, so that the shortage can be set up a second time, at a new limit, later in the
    // test.
    std::optional<DescriptorsExhausted> exhausted(std::in_place);
    ASSERT_TRUE(exhausted->Held());
    first.connect(to);
    const bool failedTwice = Eventually([&] { return logs.Contains("; retrying in 10ms"); },
                                        "a second accept failure logged");
    ASSERT_TRUE(exhausted->Release());
    ASSERT_TRUE(failedTwice);
    EXPECT_EQ(exchange(first, "/first"), "path=/first");  // now idle on its keep-alive
    auto waits = loggedRetryWaits(logs);
    ASSERT_GE(waits.size(), 2u);
    ASSERT_LE(waits.size(), doubling.size());
    // How many attempts fail before the release depends on timing, so as many expected waits are
    // compared as were logged: with three failures, 5ms, 10ms and 20ms.
    EXPECT_EQ(waits, std::vector<std::string>(doubling.begin(), doubling.begin() + waits.size()));
    EXPECT_THAT(logs.Lines()[0],
                HasSubstr("http: Accept error: accept tcp 127.0.0.1:" +
                          std::to_string(server.Port()) + ": accept4: too many open files"));

    // Lines from here on belong to the second shortage.
    const std::size_t mark = logs.Lines().size();
    exhausted.emplace();  // at the lowest free descriptor again, with the first client held
    ASSERT_TRUE(exhausted->Held());
    second.connect(to);
    // The idle connection is closed to make room; the newcomer is served within the same limit.
    boost::system::error_code end;
    std::array<char, 64> scratch;
    // Blocks until the server closes the idle connection; the end of file is the sign that it was
    // given up.
    first.read_some(asio::buffer(scratch), end);
    // The limit is still in force. The closed connection's descriptor number lies below it, so the
    // retried accept can use that one.
    const std::string served = exchange(second, "/second");
    ASSERT_TRUE(exhausted->Release());
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_EQ(served, "path=/second");
    waits = loggedRetryWaits(logs, mark);
    ASSERT_FALSE(waits.empty()) << "the failure that shed a connection was not logged";
    EXPECT_EQ(waits.front(), "5ms");  // the accept of the first client started the wait over
}

// Out of descriptors, what the registered reclaimers hold spare is given back first, on the
// loop's own thread: the newcomer is served and the idle client keeps its connection.
TEST(AcceptLoop, SpareDescriptorsGoBeforeAnyClientConnection) {
    Recorder recorder;
    LoopbackServer server(recorder.MakeHandler(), {}, 1);
    std::promise<std::thread::id> loopThread;
    // Asks the loop for its own thread id, to be compared with the thread the reclaimer is called
    // on.
    asio::post(server.Io(), [&] { loopThread.set_value(std::this_thread::get_id()); });
    const std::thread::id loop = loopThread.get_future().get();

    // Stands for an idle upstream connection: one descriptor, given back when asked.
    std::atomic<int> spare{::dup(0)};
    ASSERT_GE(spare.load(), 0);
    std::atomic<int> calls{0};
    std::atomic<bool> onLoop{true};
    // Declared after everything the callback refers to, so the registration is destroyed before
    // those variables are.
    auto registration = RegisterDescriptorReclaimer([&](const IoExecutor&) -> std::size_t {
        ++calls;
        // Once false it stays false, so a single call on another thread is enough to fail the
        // test.
        onLoop = onLoop && std::this_thread::get_id() == loop;
        // The exchange hands the descriptor out once, so it cannot be closed twice. Later calls
        // find -1 and report that nothing was freed.
        const int fd = spare.exchange(-1);
        if (fd < 0) return 0;
        ::close(fd);
        return 1;
    });

    asio::io_context clientIo;
    tcp::socket idle(clientIo);
    tcp::socket newcomer(clientIo);
    idle.open(tcp::v4());
    newcomer.open(tcp::v4());
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), server.Port());
    auto exchange = [](tcp::socket& client, std::string_view path) {
        asio::write(client, asio::buffer(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path)));
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(client, buffer, response);
        return response.body();
    };
    idle.connect(to);
    EXPECT_EQ(exchange(idle, "/first"), "path=/first");  // now idle on its keep-alive

    // Created after the spare, the sockets and the idle connection exist, so all of their
    // descriptors are in use when the limit is set.
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.Held());
    newcomer.connect(to);
    // Served while the limit still holds, so the room for it must have come from a descriptor that
    // was given back.
    const std::string served = exchange(newcomer, "/second");
    ASSERT_TRUE(exhausted.Release());
    EXPECT_EQ(served, "path=/second");
    EXPECT_EQ(spare.load(), -1);
    EXPECT_GE(calls.load(), 1);
    EXPECT_TRUE(onLoop.load());
    // The same connection answers again, which shows that it was not closed to make room.
    EXPECT_EQ(exchange(idle, "/again"), "path=/again");
}

TEST(AcceptLoop, ClosedListenerEndsServingWithTheFailure) {
    asio::io_context io;
    auto listener = Listen(io, "127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message;
    std::optional<Error> ended;
    // Without event loops passed in, everything stays on this io_context. The completion handler
    // stores the failure that ServeHttp returns.
    asio::co_spawn(
        io,
        ServeHttp(*listener, [](const Request&, Response&) -> asio::awaitable<void> { co_return; }),
        [&](std::exception_ptr, Error error) { ended = std::move(error); });
    // Queued behind the start of the coroutine, so the accept is already pending when its listener
    // closes.
    asio::post(io, [&] { listener->close(); });
    // Returns when no work is left, so a loop that went on retrying would hang here. The result
    // can be read without a lock, since this thread ran everything.
    io.run();
    ASSERT_TRUE(ended);
    EXPECT_THAT(ended->message, HasSubstr("use of closed network connection"));
}

}  // namespace
}  // namespace vesk::net
