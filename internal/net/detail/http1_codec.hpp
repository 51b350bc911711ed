#pragma once

// The stream-independent half of the HTTP/1.x server: the request-head parser, the checks a
// request must pass before it reaches the handler, and the response-head writer. The
// connection loop in http1.hpp drives these over any stream.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/net/http.hpp"

namespace vesk::net::detail {

namespace beast = boost::beast;

// What the server keeps of a request head; reused from request to request of a connection so
// that its texts keep their capacity.
struct RequestHead {
    std::string method;
    std::string target;
    std::string host;
    int version = 11;
    int hostFields = 0;
    int transferEncodingFields = 0;
    bool transferEncodingChunked = false;
    bool contentLength = false;
    bool expectContinue = false;

    void Clear();
};

// Beast's parser with callbacks that keep only what the server needs and throw the body
// away, so a request costs no allocation per header field.
class RequestParser final : public beast::http::basic_parser<true> {
public:
    explicit RequestParser(RequestHead& head) : head_(head) {}

private:
    void on_request_impl(beast::http::verb method, beast::string_view methodText,
                         beast::string_view target, int version, beast::error_code& ec) override;
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(beast::http::field name, beast::string_view nameText,
                       beast::string_view value, beast::error_code& ec) override;
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    RequestHead& head_;
};

// Why a request is answered by the server itself, before the handler sees it.
enum class Rejection {
    BadRequest,           // malformed request, bad target or percent-escape, ambiguous length
    MissingHost,          // HTTP/1.1 without Host
    TooManyHosts,         // more than one Host field: the host could be read two ways
    HeaderTooLarge,       // head over the limit
    UnsupportedEncoding,  // a transfer coding other than a lone "chunked"
    UnsupportedVersion,   // not HTTP/1.x
};

// The whole reply for a rejection, ready to write; the connection closes after it.
std::string_view RejectionReply(Rejection rejection);

// The rejection for input that Beast's parser refused; `buffered` is the unparsed input, whose
// request line tells a well-formed but unsupported version ("HTTP/2.0") from garbage.
Rejection RejectionForParseError(const beast::error_code& ec, std::string_view buffered);

// Checks a parsed head and fills the request's method, target, host and path from it.
std::optional<Rejection> InterpretHead(const RequestHead& head, Request& request);

// The host and percent-decoded path of a request target (origin, absolute, authority or
// asterisk form). False for a target the server cannot read.
bool ParseTarget(std::string_view target, bool connect, std::string& host, std::string& path);

// Writes the status line and header fields of `response` into `out` (cleared first): the
// handler's fields, then Date unless set, Content-Length of the full body where the status
// allows a body (for a body source of unknown length: chunked on HTTP/1.1, nothing on HTTP/1.0,
// whose caller must then close after the body), and Connection where the protocol version
// needs it. Returns whether the body follows on the wire (false for HEAD and for statuses
// without content).
bool WriteResponseHead(std::string& out, const Response& response, int version, bool keepAlive,
                       bool headRequest);

// The current time as an IMF-fixdate; formatted once per second per thread.
std::string_view CurrentHttpDate();

// What serving requests takes while a connection has one in hand. Each thread keeps those
// that served their last request for the next one: the buffers and texts keep their capacity,
// so a request allocates little, and an idle connection holds none of it.
struct Http1RequestState {
    beast::flat_buffer buffer;  // read but not parsed yet; its limit set by the lease's holder
    RequestHead head;
    std::optional<RequestParser> parser;
    Request request;
    Response response;
    std::string responseHead;
};

// One request state, taken from the calling thread's pool (or made) and given back, emptied,
// to the pool of the thread it ends on.
class Http1StateLease {
public:
    Http1StateLease();
    ~Http1StateLease();
    Http1StateLease(const Http1StateLease&) = delete;
    Http1StateLease& operator=(const Http1StateLease&) = delete;

    Http1RequestState& operator*() const { return *state_; }
    Http1RequestState* operator->() const { return state_.get(); }

private:
    std::unique_ptr<Http1RequestState> state_;
};

}  // namespace vesk::net::detail
