/*
 * Checks the codec by its text output: targets are parsed from a table, response heads are written
 * from a shared fixture and searched for the expected lines, and the rejection replies are taken
 * apart again. The last test follows a request state through the thread's pool and back. Output
 * variables are mostly preset to a wrong value, so that a function which forgets to write them
 * fails the test.
 */
#include "internal/net/detail/http1_codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace vesk::net::detail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One row of the table. `host` and `path` are compared just when `ok` is true, because a refused
// target may leave them half filled.
struct TargetCase {
    std::string target;
    bool connect;
    bool ok;
    std::string host;
    std::string path;
};

TEST(ParseTarget, ReadsEveryTargetForm) {
    const std::vector<TargetCase> cases = {
        {"/", false, true, "", "/"},
        {"/a%2fb%20c?q=%zz", false, true, "", "/a/b c"},  // the query is not decoded
        {"/%00x", false, true, "", std::string("/\0x", 3)},
        {"/100%", false, false, "", ""},
        {"/%g0", false, false, "", ""},
        {"*", false, true, "", "*"},
        {"https://h.example:443/x", false, true, "h.example:443", "/x"},
        {"HTTP://H/", false, true, "H", "/"},
        {"http://h.example?x", false, true, "h.example", ""},
        {"http:/only/path", false, true, "", "/only/path"},
        {"mailto:someone", false, true, "", ""},
        {"http://h:x/", false, false, "", ""},
        {"http://[::1/", false, false, "", ""},
        {"http://a b/", false, false, "", ""},
        {"http://h/%zz", false, false, "", ""},
        {"1http://h/", false, false, "", ""},
        {"relative", false, false, "", ""},
        {"h.example:443", true, true, "h.example:443", ""},
        {"/tunnel", true, true, "", "/tunnel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Rows that expect an empty host or path pass only if ParseTarget clears what was there.
        std::string host = "stale";
        std::string path = "stale";
        bool ok = ParseTarget(c.target, c.connect, host, path);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(path, c.path);
        }
    }
}

// GoogleTest builds a new fixture for each test, so a change to `response` lasts for the rest of
// that test, including further calls of Head, and no longer.
class ResponseHeadTest : public ::testing::Test {
protected:
    std::string Head(int version, bool keepAlive, bool headRequest, bool* withBody = nullptr) {
        // WriteResponseHead must replace the buffer, not append to it; the starts_with checks
        // would fail on this leftover.
        std::string out = "leftover";
        bool body = WriteResponseHead(out, response, version, keepAlive, headRequest);
        if (withBody) {
            *withBody = body;
        }
        return out;
    }
    Response response;
};

TEST_F(ResponseHeadTest, FramesTheBodyItself) {
    response.SetHeader("Content-Type", "text/plain");
    // Lower case on purpose, since field names are compared without regard to case. The false 999
    // must give way to the 5 bytes of "hello".
    response.SetHeader("content-length", "999");
    response.SetHeader("Transfer-Encoding", "chunked");
    response.SetHeader("Connection", "upgrade");
    response.body = Body::Of("hello");
    bool withBody = false;
    std::string head = Head(11, true, false, &withBody);
    EXPECT_TRUE(withBody);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: ")) << head;
    // The match across the end of the Date line fixes the order, with the length straight after
    // the date, and leaves no room for a Connection line.
    EXPECT_TRUE(head.ends_with(" GMT\r\nContent-Length: 5\r\n\r\n")) << head;
    EXPECT_THAT(head, Not(HasSubstr("999")));
    EXPECT_THAT(head, Not(HasSubstr("chunked")));
    EXPECT_THAT(head, Not(HasSubstr("upgrade")));
}

TEST_F(ResponseHeadTest, HeadRequestKeepsTheLengthButSendsNoBody) {
    response.body = Body::Of(std::string(1234, 'x'));
    // Preset to true, so the false expected below has to come from the call.
    bool withBody = true;
    std::string head = Head(11, true, true, &withBody);
    EXPECT_FALSE(withBody);
    EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 1234\r\n"));
}

TEST_F(ResponseHeadTest, StatusesWithoutContent) {
    for (unsigned status : {204u, 304u}) {
        SCOPED_TRACE(status);
        response.status = status;
        // There is a body, so it is the status alone that suppresses the length and the content.
        response.body = Body::Of("ignored");
        bool withBody = true;
        std::string head = Head(11, true, false, &withBody);
        EXPECT_FALSE(withBody);
        EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
    }
}

// With neither body nor source the size is 0. The zero is still announced, so that on a kept
// connection the client knows the reply is complete.
TEST_F(ResponseHeadTest, EmptyBodyHasLengthZero) {
    response.status = 404;
    bool withBody = true;
    std::string head = Head(11, true, false, &withBody);
    EXPECT_FALSE(withBody);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 0\r\n"));
}

TEST_F(ResponseHeadTest, ConnectionFieldFollowsTheVersion) {
    EXPECT_THAT(Head(11, false, false), HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(Head(11, true, false), Not(HasSubstr("Connection")));
    EXPECT_TRUE(Head(10, true, false).starts_with("HTTP/1.0 200 OK\r\n"));
    EXPECT_THAT(Head(10, true, false), HasSubstr("\r\nConnection: keep-alive\r\n"));
    EXPECT_THAT(Head(10, false, false), Not(HasSubstr("Connection")));
}

TEST_F(ResponseHeadTest, HandlerDateWinsAndLineBreaksAreDefused) {
    response.SetHeader("Date", "Thu, 01 Jan 2004 00:00:00 GMT");
    // Written as it stands, the value would start a header line of its own. CR and LF each become
    // a blank, hence the two blanks expected below.
    response.SetHeader("X-Note", "a\r\nSet-Cookie: evil");
    std::string head = Head(11, true, false);
    EXPECT_THAT(head, HasSubstr("\r\nDate: Thu, 01 Jan 2004 00:00:00 GMT\r\n"));
    // The first and the last match are at the same place, so the server added no second Date.
    EXPECT_EQ(head.find("Date:"), head.rfind("Date:"));
    EXPECT_THAT(head, HasSubstr("\r\nX-Note: a  Set-Cookie: evil\r\n"));
}

TEST_F(ResponseHeadTest, UnknownStatusesAndBadCodes) {
    // ReasonPhrase has no text for 299, so the number is repeated in a filler phrase.
    response.status = 299;
    EXPECT_TRUE(Head(11, true, false).starts_with("HTTP/1.1 299 status code 299\r\n"));
    // Below 100 there is no valid three-digit code, and the call throws before it writes anything.
    response.status = 42;
    EXPECT_THROW(Head(11, true, false), std::invalid_argument);
}

TEST(CurrentHttpDate, IsAnImfFixdate) {
    // Copied into a string at once, because the returned view belongs to a cache that later calls
    // rewrite.
    std::string date(CurrentHttpDate());
    EXPECT_TRUE(std::regex_match(
        date,
        std::regex(
            R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
        << date;
}

TEST(RejectionReply, IsACompleteClosingReplyWithoutServer) {
    for (auto rejection : {Rejection::BadRequest, Rejection::MissingHost, Rejection::TooManyHosts,
                           Rejection::HeaderTooLarge, Rejection::UnsupportedEncoding,
                           Rejection::UnsupportedVersion}) {
        std::string reply(RejectionReply(rejection));
        SCOPED_TRACE(reply);
        auto split = reply.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        // Skips the four bytes of the blank line. What remains must equal the text of the status
        // line and match the announced length.
        std::string body = reply.substr(split + 4);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + body + "\r\n"));
        EXPECT_THAT(reply,
                    HasSubstr("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
        EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));
        EXPECT_THAT(reply, Not(HasSubstr("Server")));
    }
}

// A state goes back to its thread's pool emptied: the next request on that thread finds none
// of the last one's texts, and a cached body is not held while the state waits.
TEST(Http1StateLease, AStateIsReusedEmptiedOnItsThread) {
    // This reference is held for the whole test, so the use count shows whether the pooled state
    // still holds another.
    auto body = Body::Of("cached");
    const Http1RequestState* first = nullptr;
    {
        // The inner scope ends the lease, and its destructor is what empties the state and pools
        // it.
        Http1StateLease lease;
        first = &*lease;
        lease->buffer.commit(
            boost::asio::buffer_copy(lease->buffer.prepare(5), boost::asio::buffer("GET /", 5)));
        lease->request.host = "a-host-long-enough-for-the-heap.example";
        lease->request.path = "/p";
        lease->response.status = 404;
        lease->response.SetHeader("Content-Type", "text/html; charset=utf-8");
        lease->response.body = body;
        lease->responseHead = "HTTP/1.1 404 Not Found\r\n\r\n";
    }
    // Has to be checked before the next lease is taken, while the state is waiting in the pool.
    EXPECT_EQ(body.use_count(), 1);
    Http1StateLease again;
    // The pool hands out the state returned last, so the same address proves reuse and gives the
    // checks below their meaning: a new state would be empty anyway.
    EXPECT_EQ(&*again, first);
    EXPECT_EQ(again->buffer.size(), 0u);
    EXPECT_EQ(again->request.host, "");
    EXPECT_EQ(again->request.path, "");
    EXPECT_EQ(again->response.status, 200u);
    EXPECT_TRUE(again->response.headers.empty());
    EXPECT_EQ(again->response.body, nullptr);
    EXPECT_EQ(again->responseHead, "");
    EXPECT_FALSE(again->parser.has_value());
}

}  // namespace
}  // namespace vesk::net::detail
