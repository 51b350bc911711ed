/*
 * Checks the HTTP client's contract from the outside: a scripted local server answers, records
 * what reached it and numbers its connections, and the tests compare both sides. The parameterised
 * cases run once per plain-HTTP transport, so the two have to behave alike down to error kinds and
 * messages. Most cases push a request through a blocking helper that runs it on an event loop of
 * its own; cases about connection reuse put several requests into one coroutine instead, because
 * the client's own connections belong to an event loop. The cancellation and shutdown cases drive
 * an event loop by hand and poll the server's record to learn that a request is under way.
 */
#include "internal/httpclient/httpclient.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <thread>

#include "internal/httpclient/testing/fake_server.hpp"
#include "internal/httpclient/testing/get_request.hpp"
#include "internal/httpclient/testing/scoped_env.hpp"
#include "internal/net/testing/run.hpp"

// Replies are written with designated initializers that name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vesk::httpclient {
namespace {

using net::testing::RunAwaitable;
using testing::FakeServer;
using testing::GetRequest;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScopedEnv;
using ::testing::StartsWith;

// Blocks until the request has finished. Two calls do not share an event loop, so with
// OwnConnections the second call cannot pick up the first one's connection, while libcurl's pool
// belongs to the client and can. A test that expects reuse on both transports must await its
// requests within one coroutine.
Result<Response> send(Client& client, Request request) {
    return RunAwaitable(client.Send(std::move(request)));
}

// The contract holds for both ways a plain-HTTP request can travel.
class HttpClient : public ::testing::TestWithParam<PlainHttp> {
protected:
    // GoogleTest builds a new fixture for each test and parameter, so a test starts with a client
    // that has no pooled connections left over from another one.
    Client client{1, GetParam()};
};

// Runs each TEST_P of the fixture once per transport. The lambda supplies the suffix of the test
// name, which GoogleTest requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, HttpClient,
                         ::testing::Values(PlainHttp::OwnConnections, PlainHttp::Libcurl),
                         [](const ::testing::TestParamInfo<PlainHttp>& info) {
                             return info.param == PlainHttp::Libcurl ? "Libcurl" : "OwnConnections";
                         });

// Checks both directions of one exchange: the answer as the client reports it, then the request as
// the server recorded it.
TEST_P(HttpClient, SendsExactlyTheCallersFieldsAndReportsTheAnswer) {
    FakeServer server([](const RecordedRequest&) {
        Reply reply;
        reply.status = 203;
        reply.reason = "Fine Enough";
        // The last two names differ only in case. They must stay two separate values in the order
        // sent, so asking for "X-MULTI" gives "1" and then "2".
        reply.headers = {{"X-One", "a"}, {"X-Multi", "1"}, {"x-multi", "2"}};
        reply.body = "hello";
        return reply;
    });
    Request request = GetRequest(server.Url() + "/path?q=1");
    // A field with an empty value has to arrive as a present field. libcurl reads "Name:" with
    // nothing after it as an order to drop the header and needs the form "Name;" to send it empty,
    // so this guards that translation.
    request.headers = {{"X-Custom", "value"}, {"X-Empty", ""}};
    auto outcome = send(client, request);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->status, 203);
    EXPECT_EQ(outcome->reason, "Fine Enough");
    EXPECT_EQ(outcome->body, "hello");
    EXPECT_EQ(outcome->Header("x-one"), "a");
    EXPECT_THAT(outcome->Headers("X-MULTI"), ::testing::ElementsAre("1", "2"));
    EXPECT_EQ(outcome->Header("X-Absent"), std::nullopt);
    EXPECT_EQ(outcome->effectiveUrl, server.Url() + "/path?q=1");

    auto requests = server.Requests();
    // Exactly one recorded request also shows that the client did not send it a second time.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/path?q=1");
    EXPECT_EQ(r.Header("X-Custom"), "value");
    EXPECT_EQ(r.Header("X-Empty"), "");
    // Nothing of libcurl's own: no User-Agent, Accept, Expect or encoding negotiation.
    for (const char* name : {"User-Agent", "Accept", "Expect", "Accept-Encoding", "Content-Type"}) {
        EXPECT_EQ(r.Header(name), std::nullopt) << name;
    }
}

// Sends each method with and without a body where that makes a difference; the server echoes the
// body back, so both what was sent and what was received can be compared.
TEST_P(HttpClient, MethodsAndBodies) {
    struct Case {
        std::string name;
        std::string method;
        std::string body;
        std::vector<Header> headers;
        std::string wantContentType;  // empty: no Content-Type
        std::string wantBody;         // of the answer
    };
    const std::vector<Case> cases = {
        {"post with type",
         "POST",
         "{\"a\":1}",
         {{"Content-Type", "application/jose+json"}},
         "application/jose+json",
         "echo:{\"a\":1}"},
        {"post without type", "POST", "x=1", {}, "", "echo:x=1"},
        {"empty post", "POST", "", {}, "", "echo:"},
        {"put", "PUT", "data", {}, "", "echo:data"},
        {"delete", "DELETE", "", {}, "", "echo:"},
        {"head", "HEAD", "", {}, "", ""},
    };
    FakeServer server([](const RecordedRequest& r) {
        Reply reply;
        reply.body = "echo:" + r.body;
        if (r.method == "HEAD") {
            // Announces 42 bytes that do not follow, as a HEAD answer may. The client has to
            // complete with an empty body and not wait for them.
            reply.headers = {{"Content-Length", "42"}};
            reply.body.clear();
        }
        // Must come after the HEAD branch, whose assignment replaces the whole header list and
        // would wipe out this field.
        reply.headers.push_back({"X-Method", r.method});
        return reply;
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server keeps the requests of earlier cases, so the check further down is for one
        // more than this count and then looks at the last entry.
        size_t before = server.Requests().size();
        Request request = GetRequest(server.Url() + "/m");
        request.method = c.method;
        request.body = c.body;
        request.headers = c.headers;
        auto outcome = send(client, request);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(outcome->status, 200);
        EXPECT_EQ(outcome->body, c.wantBody);
        EXPECT_EQ(outcome->Header("X-Method"), c.method);
        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& r = requests.back();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("Expect"), std::nullopt);
        // Left to itself, libcurl labels a POST body application/x-www-form-urlencoded. The cases
        // that pass no type make sure this default does not reach the server.
        EXPECT_EQ(r.Header("Content-Type").value_or(""), c.wantContentType);
        // A POST has to state its length even without a body, so "empty post" expects "0". For
        // DELETE and HEAD without a body the field is not checked.
        if (c.method == "POST" || !c.body.empty()) {
            EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
        }
    }
}

// Covers the case where the field is set; its absence otherwise is checked by
// SendsExactlyTheCallersFieldsAndReportsTheAnswer.
TEST_P(HttpClient, UserAgentOnlyWhenSet) {
    FakeServer server([](const RecordedRequest&) { return Reply{}; });
    Request request = GetRequest(server.Url() + "/");
    request.userAgent = "vesk";
    ASSERT_TRUE(send(client, request).has_value());
    EXPECT_EQ(server.Requests().back().Header("User-Agent"), "vesk");
}

TEST_P(HttpClient, RedirectsAreFollowedAndTheFinalAnswerReported) {
    FakeServer server([](const RecordedRequest& r) {
        Reply reply;
        if (r.target == "/first") {
            reply.status = 301;
            // Both hops carry X-Hop and the final answer does not, so a header list that gathered
            // fields along the way would be noticed.
            reply.headers = {{"Location", "/second"}, {"X-Hop", "first"}};
        } else if (r.target == "/second") {
            reply.status = 302;
            reply.headers = {{"Location", "/final?x=1"}, {"X-Hop", "second"}};
        } else if (r.target.starts_with("/hop/")) {
            // "/hop/N" is N redirects away from its answer.
            const int left = std::stoi(r.target.substr(5));
            // Counts down to the answer: "/hop/2" leads to "/hop/1", then to "/hop/0", which has
            // the body. The number in the path is therefore the number of redirects a client must
            // follow.
            if (left > 0) {
                reply.status = 307;
                reply.headers = {{"Location", "/hop/" + std::to_string(left - 1)}};
            } else {
                reply.body = "end of the chain";
            }
        } else if (r.target == "/loop") {
            reply.status = 302;
            reply.headers = {{"Location", "/loop"}};
        } else {
            reply.headers = {{"X-Final", "yes"}};
            reply.body = "arrived";
        }
        return reply;
    });

    auto outcome = send(client, GetRequest(server.Url() + "/first"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->body, "arrived");
    EXPECT_EQ(outcome->Header("X-Final"), "yes");
    EXPECT_EQ(outcome->Header("X-Hop"), std::nullopt);
    // The Location values are relative, so the reported URL has to be resolved against the
    // server's address, and it keeps the query of the last redirect.
    EXPECT_EQ(outcome->effectiveUrl, server.Url() + "/final?x=1");

    // With following switched off, a redirect is an ordinary successful answer: status 301, with
    // Location handed over as it was sent and not resolved.
    Request noFollow = GetRequest(server.Url() + "/first");
    noFollow.followRedirects = false;
    outcome = send(client, noFollow);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->status, 301);
    EXPECT_EQ(outcome->Header("Location"), "/second");

    // Ten redirects are followed, one more or endless ones give up without an answer.
    outcome = send(client, GetRequest(server.Url() + "/hop/10"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->body, "end of the chain");
    EXPECT_EQ(outcome->effectiveUrl, server.Url() + "/hop/0");
    // "/hop/11" needs eleven redirects, one above the limit that "/hop/10" just reaches, while
    // "/loop" has no end.
    for (const std::string target : {"/hop/11", "/loop"}) {
        SCOPED_TRACE(target);
        outcome = send(client, GetRequest(server.Url() + target));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, Error::Kind::NoAnswer);
        // The message names the URL the caller asked for, not the hop at which the client gave up.
        EXPECT_THAT(outcome.error().message, StartsWith("Get \"" + server.Url() + target));
    }
}

// Maps each way a request can fail to its error kind. The dividing line is the answer's head:
// before it the kind is NoAnswer or TimedOut with status 0, after it BodyIncomplete or
// BodyTimedOut with the status that had arrived.
TEST_P(HttpClient, FailureKinds) {
    const testing::RefusingPort refusing;

    FakeServer server([](const RecordedRequest& r) {
        Reply reply;
        if (r.target == "/cut") {
            // Announces 100 bytes, sends the 11 of "only a part" and closes, so the client sees
            // the end of the connection with 89 bytes outstanding.
            reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part";
            reply.close = true;
        } else if (r.target == "/cut-error") {
            // An error status does not change the kind: the failure is still BodyIncomplete, but
            // it must carry 500 so that the caller can tell what the server was reporting.
            reply.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 50\r\n\r\n{";
            reply.close = true;
        } else if (r.target == "/bad-chunk") {
            // The first chunk is valid, five bytes of "hello". The next size line is "zz", which
            // is not hexadecimal, so the body breaks after part of it was already accepted.
            reply.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n";
            reply.close = true;
        } else if (r.target == "/nothing") {
            reply.raw = "";
            reply.close = true;
        } else if (r.target == "/stall-headers") {
            reply.hang = true;
        } else if (r.target == "/stall-body") {
            // The answer's head arrives, its body never completes.
            reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
        }
        return reply;
    });

    struct Case {
        std::string name;
        std::string url;
        Error::Kind kind;
        long status;
        // Compared as a fragment of the message. The first letter is left out in the table
        // ("onnect", "imed out") so that a capitalised wording matches as well as a lower-case
        // one.
        std::string messagePart;
    };
    const std::vector<Case> cases = {
        {"refused", refusing.Url() + "/x", Error::Kind::NoAnswer, 0, "onnect"},
        {"closed without answer", server.Url() + "/nothing", Error::Kind::NoAnswer, 0, ""},
        {"time-out before the answer", server.Url() + "/stall-headers", Error::Kind::TimedOut, 0,
         "imed out"},
        {"body cut short", server.Url() + "/cut", Error::Kind::BodyIncomplete, 200, ""},
        {"error body cut short", server.Url() + "/cut-error", Error::Kind::BodyIncomplete, 500, ""},
        {"broken chunks", server.Url() + "/bad-chunk", Error::Kind::BodyIncomplete, 200, ""},
        {"time-out in the body", server.Url() + "/stall-body", Error::Kind::BodyTimedOut, 200,
         "imed out"},
        {"unsupported scheme", "ftp://127.0.0.1/x", Error::Kind::NoAnswer, 0, ""},
        {"not a URL", "http://[::1/x", Error::Kind::NoAnswer, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = GetRequest(c.url);
        // Applies to all cases, but only the two stalling ones may run into it. A refused or
        // broken request that took until the limit would come back as a time-out kind and fail the
        // comparison below.
        request.timeout = std::chrono::milliseconds(300);
        auto outcome = send(client, request);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, c.kind);
        EXPECT_EQ(outcome.error().status, c.status);
        // Readable: names the request and says what went wrong.
        EXPECT_THAT(outcome.error().message, StartsWith("Get \"" + c.url + "\": "));
        EXPECT_THAT(outcome.error().message, HasSubstr(c.messagePart));
        EXPECT_GT(outcome.error().message.size(), ("Get \"" + c.url + "\": ").size());
    }
}

TEST_P(HttpClient, BodyLimitCutsLikeALimitedReader) {
    const std::string body(100, 'b');
    FakeServer server([&](const RecordedRequest&) {
        Reply reply;
        reply.body = body;
        return reply;
    });
    struct Case {
        size_t limit;
        size_t want;
    };
    // The limits surround the body's 100 bytes: 99 cuts off one byte, 100 fits exactly, 101 is
    // never reached and 0 means no limit. Cutting is a success with the answer's status, not a
    // BodyIncomplete failure.
    for (Case c : {Case{10, 10}, Case{99, 99}, Case{100, 100}, Case{101, 100}, Case{0, 100}}) {
        SCOPED_TRACE(c.limit);
        Request request = GetRequest(server.Url() + "/big");
        request.maxBodyBytes = c.limit;
        auto outcome = send(client, request);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(outcome->status, 200);
        EXPECT_EQ(outcome->body, body.substr(0, c.want));
    }
}

// A Gitea that stops sending is found out by the limits of its phase, not only by the limit
// of the whole download, and the connection it stopped on never carries another request.
TEST_P(HttpClient, HeadAndIdleBodyLimits) {
    struct Case {
        std::string target;
        Reply stall;
        Error::Kind kind;
        long status;
    };
    // The server's handler reads this table by reference, so it is declared before the server and
    // destroyed after it.
    const std::vector<Case> cases = {
        {"/no-head", Reply{.hang = true}, Error::Kind::TimedOut, 0},
        // Fewer bytes than announced, and the connection stays open.
        {"/short-body", Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
         Error::Kind::BodyTimedOut, 200},
        {"/chunks-stop",
         Reply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
         Error::Kind::BodyTimedOut, 200},
    };
    FakeServer server([&](const RecordedRequest& r) {
        for (const auto& c : cases) {
            if (c.target == r.target) return c.stall;
        }
        return Reply{.body = "answer to " + r.target};
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Request limited = GetRequest(server.Url() + c.target);
        // These two limits share the work: "/no-head" runs into the head limit and gives TimedOut
        // with status 0, while the other two deliver their head in time and then fall silent,
        // which the idle limit turns into BodyTimedOut with status 200.
        limited.headTimeout = std::chrono::milliseconds(200);
        limited.bodyIdleTimeout = std::chrono::milliseconds(200);
        // All three requests run in one coroutine and so on one event loop, which lets the second
        // reuse the connection of the first on either transport. The coroutine refers to its
        // lambda object for its captures; that temporary lives until RunAwaitable has returned, so
        // calling it in place is enough.
        auto outcomes = RunAwaitable([&]() -> asio::awaitable<std::vector<Result<Response>>> {
            std::vector<Result<Response>> all;
            all.push_back(co_await client.Send(GetRequest(server.Url() + "/before")));
            all.push_back(co_await client.Send(limited));
            all.push_back(co_await client.Send(GetRequest(server.Url() + "/after")));
            co_return all;
        }());
        ASSERT_TRUE(outcomes[0].has_value()) << outcomes[0].error().message;
        ASSERT_FALSE(outcomes[1].has_value());
        EXPECT_EQ(outcomes[1].error().kind, c.kind);
        EXPECT_EQ(outcomes[1].error().status, c.status);
        EXPECT_THAT(outcomes[1].error().message, HasSubstr("imed out"));
        ASSERT_TRUE(outcomes[2].has_value()) << outcomes[2].error().message;
        EXPECT_EQ(outcomes[2]->body, "answer to /after");

        auto requests = server.Requests();
        // The record grows from case to case, so this round's requests are the last three entries.
        ASSERT_GE(requests.size(), 3u);
        const auto& before = requests[requests.size() - 3];
        const auto& stalled = requests[requests.size() - 2];
        const auto& after = requests[requests.size() - 1];
        EXPECT_EQ(stalled.target, c.target);
        EXPECT_EQ(stalled.connection, before.connection);  // a pooled connection is limited too
        // A stalled connection may still deliver the rest of the old answer. If it were reused,
        // those bytes would be read as the start of the next answer.
        EXPECT_NE(after.connection, stalled.connection);
    }
}

// The streaming form hands the body over in bounded pieces, as it is asked for; a reader that
// stops early takes the connection down with it, a reader that reads to the end gives it back.
TEST_P(HttpClient, StreamedBodyInBoundedPieces) {
    // 8 MiB is well above the 1 MiB allowed for a piece, so the body has to arrive in several.
    std::string body(8 << 20, '\0');
    // Steps through the alphabet by 7 (a, h, o, v, c, ...) and repeats after 26 bytes. Since
    // 1048576 % 26 is 22, two swapped pieces of 1 MiB would not look the same, and a mix-up shows
    // in the comparison.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    FakeServer server([&](const RecordedRequest& r) {
        Reply reply;
        reply.body = r.target == "/big" ? body : "small";
        return reply;
    });
    struct Read {
        Result<Response> head;  // the body as far as it was read
        size_t largestPiece = 0;
    };
    // Reads "/big" to its end or stops after the first piece. The stream is a local of this
    // coroutine, so it is destroyed before the awaiting coroutine goes on; in the early stop that
    // drops the unfinished transfer before "/after" is sent.
    auto open = [&](bool toTheEnd) -> asio::awaitable<Read> {
        auto stream = co_await client.Open(GetRequest(server.Url() + "/big"));
        if (!stream) co_return Read{std::unexpected(stream.error())};
        Read read{std::move(stream->head)};
        for (;;) {
            auto piece = co_await stream->body->Next();
            if (!piece) co_return Read{std::unexpected(piece.error())};
            if (piece->empty()) break;
            read.largestPiece = std::max(read.largestPiece, piece->size());
            // Copied at once, because the view that Next() returned is valid only until the
            // following call.
            read.head->body.append(*piece);
            if (!toTheEnd) break;
        }
        co_return read;
    };
    auto reads = RunAwaitable([&]() -> asio::awaitable<std::vector<Read>> {
        std::vector<Read> all;
        all.push_back(co_await open(true));
        all.push_back(co_await open(false));
        auto after = co_await client.Send(GetRequest(server.Url() + "/after"));
        all.push_back(Read{std::move(after)});
        co_return all;
    }());
    for (const auto& read : reads) ASSERT_TRUE(read.head.has_value()) << read.head.error().message;
    EXPECT_EQ(reads[0].head->status, 200);
    EXPECT_EQ(reads[0].head->Header("Content-Length"), std::to_string(body.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 8 MiB.
    EXPECT_TRUE(reads[0].head->body == body);
    EXPECT_LE(reads[0].largestPiece, 1u << 20);
    EXPECT_FALSE(reads[1].head->body.empty());
    // With the whole body at 8 MiB and a piece at most 1 MiB, the first piece alone must fall
    // short of it.
    EXPECT_LT(reads[1].head->body.size(), body.size());
    EXPECT_EQ(reads[2].head->body, "small");

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The first read reached the end and gave its connection back, so the second request travels
    // on it. That one stopped early, so the third request needs a new connection.
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_NE(requests[2].connection, requests[1].connection);
}

TEST_P(HttpClient, ConnectionsAreReusedAcrossRequests) {
    FakeServer server([](const RecordedRequest& r) {
        Reply reply;
        reply.body = r.target;
        if (r.method == "HEAD") {
            // A HEAD answer announces a body that never comes.
            reply.headers = {{"Content-Length", "42"}};
            reply.body.clear();
        }
        return reply;
    });
    // Several requests of one coroutine, on one event loop; a HEAD among them must not leave
    // the connection waiting for its announced body.
    auto outcomes = RunAwaitable([&]() -> asio::awaitable<std::vector<Result<Response>>> {
        std::vector<Result<Response>> all;
        for (int i = 0; i < 5; ++i) {
            Request request = GetRequest(server.Url() + "/r" + std::to_string(i));
            // Placed in the middle so that two more requests follow on the same connection. If the
            // client waited for the 42 announced bytes, or took the next answer for them, requests
            // 3 and 4 would show it.
            if (i == 2) request.method = "HEAD";
            all.push_back(co_await client.Send(std::move(request)));
        }
        co_return all;
    }());
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(outcomes[i].has_value()) << outcomes[i].error().message;
        EXPECT_EQ(outcomes[i]->body, i == 2 ? "" : "/r" + std::to_string(i));
    }
    if (GetParam() == PlainHttp::Libcurl) {
        // libcurl's pool is the client's: event loops of their own share it too.
        auto outcome = send(client, GetRequest(server.Url() + "/other-loop"));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    }
    // Five requests, or six with libcurl, over a single connection. With OwnConnections the extra
    // request is left out above, because its separate event loop would open a second one.
    EXPECT_EQ(server.Connections(), 1);
    for (const auto& r : server.Requests()) EXPECT_EQ(r.connection, 1);
}

TEST_P(HttpClient, ProxyVariablesAreHonoured) {
    FakeServer proxy([](const RecordedRequest&) {
        Reply reply;
        reply.body = "via proxy";
        return reply;
    });
    // Both spellings are set so that a bypass list inherited from the environment the tests run in
    // does not decide the outcome.
    ScopedEnv noProxy("no_proxy", "");
    ScopedEnv noProxyUpper("NO_PROXY", "");
    ScopedEnv httpProxy("http_proxy", proxy.Url());
    // Names under .invalid are reserved and do not resolve, so an answer can only have come
    // through the proxy.
    auto outcome = send(client, GetRequest("http://forge.vesk-test.invalid:3000/api/v1/version"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->body, "via proxy");
    auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // A proxy is sent the full URL as request target instead of the path alone, while Host still
    // names the origin server with its port.
    EXPECT_EQ(requests[0].target, "http://forge.vesk-test.invalid:3000/api/v1/version");
    EXPECT_EQ(requests[0].Header("Host"), "forge.vesk-test.invalid:3000");

    // no_proxy is honoured, and the loopback host is never sent through a proxy.
    FakeServer direct([](const RecordedRequest&) {
        Reply reply;
        reply.body = "direct";
        return reply;
    });
    outcome = send(client, GetRequest(direct.Url() + "/x"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->body, "direct");
    {
        // The second entry starts with a dot and covers the hosts below that domain, so the proxy
        // is bypassed for forge.vesk-test.invalid although http_proxy is still set.
        ScopedEnv bypass("no_proxy", "other.example,.vesk-test.invalid");
        Request request = GetRequest("http://forge.vesk-test.invalid:3000/api/v1/version");
        request.timeout = std::chrono::seconds(5);
        outcome = send(client, request);
        ASSERT_FALSE(outcome.has_value());  // straight to a name that does not resolve
        EXPECT_EQ(outcome.error().kind, Error::Kind::NoAnswer);
    }
    // Still the single request from the start: neither the loopback request nor the bypassed one
    // reached the proxy.
    EXPECT_EQ(proxy.Requests().size(), 1u);
}

// Not parameterised, since the choice of transport concerns plain HTTP only and https always goes
// through libcurl.
TEST(HttpClientTls, TrustsOnlyTheGivenCertificates) {
    const auto identity = testing::MakeTestIdentity();
    // A second identity the server does not use. Trusting it must not make the server acceptable.
    const auto stranger = testing::MakeTestIdentity();
    FakeServer server(
        [](const RecordedRequest&) {
            Reply reply;
            reply.body = "secret";
            return reply;
        },
        identity);
    const std::string caFile = ::testing::TempDir() + "/vesk-httpclient-ca.pem";
    const std::string strangerFile = ::testing::TempDir() + "/vesk-httpclient-stranger.pem";
    for (auto [path, pem] : {std::pair{caFile, identity.certificatePem},
                             std::pair{strangerFile, stranger.certificatePem}}) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(pem.data(), 1, pem.size(), f);
        std::fclose(f);
    }
    struct Case {
        std::string name;
        std::string caFile;
        std::string caPem;
        bool ok;
    };
    // In the text with several certificates the matching one comes second, so reading just the
    // first would fail. With no file and no text the system store applies, which does not know the
    // generated certificate.
    const std::vector<Case> cases = {
        {"file", caFile, "", true},
        {"text", "", identity.certificatePem, true},
        {"text with several certificates", "", stranger.certificatePem + identity.certificatePem,
         true},
        {"system store", "", "", false},
        {"another certificate", strangerFile, "", false},
        {"missing file", ::testing::TempDir() + "/vesk-no-such-ca.pem", "", false},
    };
    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The certificate has to be accepted for the IP address as well as for the name, which TLS
        // verification matches against different kinds of entries.
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(host);
            Request request =
                GetRequest("https://" + host + ":" + std::to_string(server.Port()) + "/");
            request.caFile = c.caFile;
            request.caPem = c.caPem;
            auto outcome = send(client, request);
            ASSERT_EQ(outcome.has_value(), c.ok) << (outcome ? "" : outcome.error().message);
            if (c.ok) {
                EXPECT_EQ(outcome->body, "secret");
            } else {
                // A failed handshake comes before any answer, so it is NoAnswer like a refused
                // connection.
                EXPECT_EQ(outcome.error().kind, Error::Kind::NoAnswer);
            }
        }
    }
    std::remove(caFile.c_str());
    std::remove(strangerFile.c_str());
}

TEST_P(HttpClient, CancelledWaitDropsTheTransfer) {
    FakeServer server([](const RecordedRequest& r) {
        Reply reply;
        if (r.target == "/hang") {
            reply.hang = true;
        } else if (r.target == "/stall-body") {
            reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
        } else {
            reply.body = "after";
        }
        return reply;
    });
    struct Case {
        std::string name;
        std::string target;
        std::chrono::milliseconds timeout;  // zero: none
        // How long to let the answer's head arrive once the server has the request.
        std::chrono::milliseconds settle;
    };
    // Covers a wait for the head, the same with a time limit that must not get in the way, and a
    // wait for the body. The last one lets 50 ms pass so that the head can arrive first; the
    // outcome is NoAnswer all the same.
    const std::vector<Case> cases = {
        {"before the answer", "/hang", {}, {}},
        {"before the answer, with a time limit", "/hang", std::chrono::seconds(60), {}},
        {"in the body", "/stall-body", {}, std::chrono::milliseconds(50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server.Requests().size();
        asio::io_context io;
        asio::cancellation_signal signal;
        std::optional<Result<Response>> result;
        std::optional<Result<Response>> next;
        Request request = GetRequest(server.Url() + c.target);
        request.timeout = c.timeout;
        // Binding the slot to the completion handler connects the signal to the spawned coroutine
        // and, through it, to the operation it awaits. The signal is declared before and has to
        // outlive that operation.
        asio::co_spawn(io, client.Send(request),
                       asio::bind_cancellation_slot(
                           signal.slot(), [&](std::exception_ptr e, Result<Response> outcome) {
                               // Cancellation is reported as a failed Result, not as an exception.
                               ASSERT_FALSE(e);
                               result = std::move(outcome);
                               // The dropped transfer leaves nothing behind for the next one.
                               asio::co_spawn(io, client.Send(GetRequest(server.Url() + "/next")),
                                              [&](std::exception_ptr, Result<Response> o) {
                                                  next = std::move(o);
                                              });
                           }));
        // Cancel once the server has the request, from the waiter's own thread.
        asio::steady_timer poll(io);
        // Looks at the server's record every 5 ms and, once the request is there, waits for the
        // settle time and emits the signal. It is a std::function so that the timer handler can
        // call it again by reference. After the signal the timer is not set again, so it does not
        // keep io.run() going.
        std::function<void()> check = [&] {
            if (server.Requests().size() > before) {
                poll.expires_after(c.settle);
                poll.async_wait([&](boost::system::error_code) {
                    // Coroutines started by co_spawn react to terminal cancellation by default;
                    // the weaker types would be filtered out.
                    signal.emit(asio::cancellation_type::terminal);
                });
                return;
            }
            poll.expires_after(std::chrono::milliseconds(5));
            poll.async_wait([&](boost::system::error_code) { check(); });
        };
        check();
        io.run();
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().kind, Error::Kind::NoAnswer);
        EXPECT_THAT(result->error().message, HasSubstr("cancelled"));
        ASSERT_TRUE(next.has_value());
        ASSERT_TRUE(next->has_value()) << next->error().message;
        EXPECT_EQ((*next)->body, "after");
    }
}

// The waiter's event loop goes away while its transfer runs: the waiter is dropped with its
// loop, the transfer is abandoned, and the client goes on serving others.
TEST_P(HttpClient, EventLoopDestroyedWhileWaiting) {
    FakeServer server([](const RecordedRequest& r) {
        Reply reply;
        reply.hang = r.target == "/hang";
        reply.body = "fine";
        return reply;
    });
    // Declared outside the block so that the handler's reference stays valid while the event loop
    // is being destroyed.
    bool completed = false;
    {
        asio::io_context io;
        asio::co_spawn(io, client.Send(GetRequest(server.Url() + "/hang")),
                       [&](std::exception_ptr, Result<Response>) { completed = true; });
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server.Requests().empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the request never arrived";
            // Runs the loop in short slices, since with OwnConnections the request makes progress
            // only while its event loop runs, and looks at the server in between.
            io.run_for(std::chrono::milliseconds(5));
        }
    }
    auto outcome = send(client, GetRequest(server.Url() + "/next"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->body, "fine");
    // The handler is destroyed together with its event loop and must not have been called, not
    // even with a failure.
    EXPECT_FALSE(completed);
}

// Only for libcurl: requests over the client's own connections belong to their event loop and
// end with it or with their own time limit, not with the client.
TEST(HttpClientLibcurl, DestroyedClientCompletesPendingRequests) {
    FakeServer server([](const RecordedRequest&) {
        Reply reply;
        reply.hang = true;
        return reply;
    });
    // Outlives the client declared in the block below, because the client's destructor still has
    // to post the failure to this event loop.
    asio::io_context io;
    std::optional<Result<Response>> result;
    {
        Client client(1, PlainHttp::Libcurl);
        asio::co_spawn(
            io, client.Send(GetRequest(server.Url() + "/hang")),
            [&](std::exception_ptr e, Result<Response> outcome) { result = std::move(outcome); });
        io.run_for(std::chrono::milliseconds(1));  // initiates the transfer
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server.Requests().empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the transfer never started";
            // Sleeping is enough here, as libcurl's transfer runs on the client's own thread and
            // does not need this event loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Clears a possible stopped state, in which run() would return at once without calling the
    // handler. The result is picked up only here, after the client is gone.
    io.restart();
    io.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, Error::Kind::NoAnswer);
}

}  // namespace
}  // namespace vesk::httpclient
