/*
 * Turns the text of an HTTP/1 request into a Request, and a Response into the head that goes on
 * the wire. The parser callbacks copy the start line and a few fields into a RequestHead;
 * InterpretHead checks it and fills the Request through ParseTarget, or names a Rejection whose
 * finished reply RejectionReply supplies. WriteResponseHead picks the framing and tells the caller
 * whether body bytes must follow. Request states are pooled per thread and so need no lock: a
 * lease takes one when constructed and puts it back emptied when destroyed.
 */
#include "internal/net/detail/http1_codec.hpp"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "internal/net/http_text.hpp"

namespace vesk::net::detail {

namespace http = beast::http;

namespace {

// Strips blanks and tabs, no other whitespace. The result is a view into the caller's text and
// must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Percent-decodes `encoded` into `out`; false for a "%" not followed by two hex digits.
bool decodePath(std::string_view encoded, std::string& out) {
    // The view is checked before anything is decoded, so on failure `out` is left as it was.
    // Decoding yields raw bytes: "%2f" becomes a plain slash and "%00" a NUL inside the string.
    auto pct = boost::urls::make_pct_string_view(encoded);
    if (!pct) {
        return false;
    }
    pct->decode({}, boost::urls::string_token::assign_to(out));
    return true;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) {
        return true;
    }
    if (port[0] != ':') {
        return false;
    }
    // A lone ":" passes because the loop has nothing to check. Digits are not range-checked, so
    // ":99999" passes too.
    for (char c : port.substr(1)) {
        if (!isDigit(c)) {
            return false;
        }
    }
    return true;
}

// The host of an absolute-form target as Go's URL parser accepts it: a bracketed IPv6 literal
// or a name, each with an optional numeric port, made of characters a host may contain.
bool validAuthorityHost(std::string_view host) {
    std::string_view port;
    if (!host.empty() && host[0] == '[') {
        // For "[::1]:80" the bracket is found at 4, which gives the port ":80" and the address
        // "::1". The port has to be sliced off first, since `host` is overwritten right after.
        size_t end = host.find(']');
        if (end == std::string_view::npos) {
            return false;
        }
        port = host.substr(end + 1);
        host = host.substr(1, end - 1);
        if (!validOptionalPort(port)) {
            return false;
        }
        // A zone may follow the address as "%25zone".
        host = host.substr(0, host.find('%'));
    } else {
        // The last colon starts the port: "h:80" splits into "h" and ":80", while "h:x" fails on
        // the letter.
        size_t colon = host.rfind(':');
        if (colon != std::string_view::npos) {
            if (!validOptionalPort(host.substr(colon))) {
                return false;
            }
            host = host.substr(0, colon);
        }
    }
    // An empty host passes, as there is no character to refuse.
    for (char c : host) {
        // Plain char may be signed, and then a byte such as 0xC3 would be negative and never reach
        // the 0x80 comparison.
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || isAlpha(c) || isDigit(c)) {
            continue;
        }
        // The colon is in the set for the IPv6 addresses whose brackets were removed above. A
        // blank, a slash or a stray bracket is not, so "a b" is refused.
        if (std::string_view("-._~!$&'()*+,;=:<>\"").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Ends right before the number, so makeRejection can put the length, the blank line and the body
// straight after it.
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";

// "HTTP/1.1 <text>" + the error headers + "<text>", built once per rejection.
std::string makeRejection(std::string_view text) {
    // The same text serves as status line and body: "400 Bad Request" gives a Content-Length of
    // 15.
    return fmt::format("HTTP/1.1 {}{}{}\r\n\r\n{}", text, kErrorHeaders, text.size(), text);
}

void appendNumber(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no check.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.append(digits, end);
}

// Header values never carry a line break onto the wire: each CR or LF becomes a blank.
void appendFieldValue(std::string& out, std::string_view value) {
    // Scanning starts at the old end, because the line breaks already in `out` are the real ends
    // of earlier header lines. The replacement keeps the length, so CR LF turns into two blanks.
    size_t start = out.size();
    out.append(value);
    for (size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') {
            out[i] = ' ';
        }
    }
}

}  // namespace

// Puts back the state the callbacks expect before a new request. The Host and Transfer-Encoding
// counters must start at zero, or a reused head would look as if it had duplicate fields.
void RequestHead::Clear() {
    method.clear();
    target.clear();
    host.clear();
    version = 11;
    hostFields = 0;
    transferEncodingFields = 0;
    transferEncodingChunked = false;
    contentLength = false;
    expectContinue = false;
}

// The views point into the input being parsed and end with the callback, hence the copies. The
// version arrives as major times ten plus minor, so HTTP/1.1 is 11.
void RequestParser::on_request_impl(http::verb, beast::string_view methodText,
                                    beast::string_view target, int version, beast::error_code&) {
    head_.method.assign(methodText.data(), methodText.size());
    head_.target.assign(target.data(), target.size());
    head_.version = version;
}

void RequestParser::on_field_impl(http::field name, beast::string_view, beast::string_view value,
                                  beast::error_code&) {
    std::string_view v(value.data(), value.size());
    switch (name) {
        case http::field::host:
            // The first Host value is kept but later ones are still counted, which lets
            // InterpretHead refuse them. The count also tells an empty Host field (1) from a
            // missing one (0).
            if (head_.hostFields++ == 0) {
                head_.host.assign(trim(v));
            }
            break;
        case http::field::transfer_encoding:
            ++head_.transferEncodingFields;
            // A later field overwrites the flag, which does no harm because InterpretHead refuses
            // more than one. The whole value is compared, so "gzip, chunked" does not count as
            // chunked.
            head_.transferEncodingChunked = beast::iequals(trim(v), "chunked");
            break;
        case http::field::content_length:
            head_.contentLength = true;
            break;
        case http::field::expect:
            head_.expectContinue = beast::iequals(trim(v), "100-continue");
            break;
        default:
            break;
    }
}

// The replies are built on the first call and live until the program ends, so the returned view
// stays valid after the connection is gone. Initialization of local statics is thread-safe.
std::string_view RejectionReply(Rejection rejection) {
    static const std::string badRequest = makeRejection("400 Bad Request");
    static const std::string missingHost =
        makeRejection("400 Bad Request: missing required Host header");
    static const std::string tooManyHosts = makeRejection("400 Bad Request: too many Host headers");
    static const std::string tooLarge = makeRejection("431 Request Header Fields Too Large");
    static const std::string notImplemented =
        makeRejection("501 Not Implemented: unsupported transfer encoding");
    static const std::string badVersion =
        makeRejection("505 HTTP Version Not Supported: unsupported protocol version");
    switch (rejection) {
        case Rejection::BadRequest:
            return badRequest;
        case Rejection::MissingHost:
            return missingHost;
        case Rejection::TooManyHosts:
            return tooManyHosts;
        case Rejection::HeaderTooLarge:
            return tooLarge;
        case Rejection::UnsupportedEncoding:
            return notImplemented;
        case Rejection::UnsupportedVersion:
            return badVersion;
    }
    // Reached just for a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new enumerator lacks a case.
    return badRequest;
}

// `buffered` must still begin with the request line when this is called, because the version is
// read again from that text.
Rejection RejectionForParseError(const beast::error_code& ec, std::string_view buffered) {
    if (ec == http::error::header_limit) {
        return Rejection::HeaderTooLarge;
    }
    if (ec == http::error::bad_version) {
        std::string_view line = buffered.substr(0, buffered.find('\n'));
        if (line.ends_with("\r")) {
            line.remove_suffix(1);
        }
        // The size test comes first, as the subtraction would wrap around on a shorter line. In
        // "GET / HTTP/2.0", 14 characters long, the blank is at 5 and the last eight characters
        // are the version.
        if (line.size() >= 9 && line[line.size() - 9] == ' ') {
            std::string_view version = line.substr(line.size() - 8);
            bool wellFormed = version.starts_with("HTTP/") && isDigit(version[5]) &&
                              version[6] == '.' && isDigit(version[7]);
            // HTTP/1.0 and 1.1 themselves fail here only for a malformed line (a bare LF).
            if (wellFormed && version != "HTTP/1.0" && version != "HTTP/1.1") {
                return Rejection::UnsupportedVersion;
            }
        }
    }
    return Rejection::BadRequest;
}

bool ParseTarget(std::string_view target, bool connect, std::string& host, std::string& path) {
    host.clear();
    path.clear();
    if (target.empty()) {
        return false;
    }
    if (connect && target[0] != '/') {
        // Authority form: the target is the host.
        host.assign(target);
        return validAuthorityHost(target);
    }
    if (target == "*") {
        path.assign(target);
        return true;
    }
    if (target[0] == '/') {
        // Origin form; the query plays no part. "//x" stays a path.
        return decodePath(target.substr(0, target.find('?')), path);
    }
    // Absolute form: scheme ":" [ "//" authority ] path.
    size_t colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(target[0])) {
        return false;
    }
    for (char c : target.substr(0, colon)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    std::string_view rest = target.substr(colon + 1);
    rest = rest.substr(0, rest.find('?'));
    if (rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        size_t slash = authority.find('/');
        // The path has to be taken while `authority` still holds it; the next line cuts it off.
        // Without a slash the path stays empty, which still decodes successfully.
        rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
        authority = authority.substr(0, slash);
        // User information up to the last "@" is dropped, so "user@h:80" gives the host "h:80".
        size_t at = authority.rfind('@');
        std::string_view hostPart =
            at == std::string_view::npos ? authority : authority.substr(at + 1);
        if (!validAuthorityHost(hostPart)) {
            return false;
        }
        host.assign(hostPart);
    } else if (!rest.starts_with("/")) {
        // Opaque form ("scheme:opaque"): no path.
        return true;
    }
    return decodePath(rest, path);
}

// Returns nullopt when the request is acceptable. The order of the checks decides which rejection
// wins when several apply, and `request` is untouched until the framing checks have passed.
std::optional<Rejection> InterpretHead(const RequestHead& head, Request& request) {
    // Accepts 10 to 19, that is HTTP/1.0 up to 1.9.
    if (head.version < 10 || head.version >= 20) {
        return Rejection::UnsupportedVersion;
    }
    if (head.hostFields > 1) {
        return Rejection::TooManyHosts;
    }
    // HTTP/1.0 clients may leave Host out, so version 10 passes here with an empty host.
    if (head.version >= 11 && head.hostFields == 0) {
        return Rejection::MissingHost;
    }
    // Two framings could disagree on where the body ends. Coming before the next check, this
    // answers 400 even when the encoding is also unsupported.
    if (head.transferEncodingFields > 0 && head.contentLength) {
        return Rejection::BadRequest;
    }
    if (head.transferEncodingFields > 1 ||
        (head.transferEncodingFields == 1 && !head.transferEncodingChunked)) {
        return Rejection::UnsupportedEncoding;
    }
    request.method.assign(head.method);
    request.target.assign(head.target);
    if (!ParseTarget(head.target, head.method == "CONNECT", request.host, request.path)) {
        return Rejection::BadRequest;
    }
    // The host of an absolute-form or CONNECT target takes precedence over the Host field, which
    // fills in for "/path" and "*".
    if (request.host.empty()) {
        request.host.assign(head.host);
    }
    return std::nullopt;
}

bool WriteResponseHead(std::string& out, const Response& response, int version, bool keepAlive,
                       bool headRequest) {
    unsigned status = response.status;
    // A status line needs three digits. Throwing before `out` is cleared leaves the caller's
    // buffer unchanged.
    if (status < 100 || status > 999) {
        throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
    }
    out.clear();
    out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    appendNumber(out, status);
    out.push_back(' ');
    std::string_view reason = ReasonPhrase(status);
    if (reason.empty()) {
        out.append("status code ");
        appendNumber(out, status);
    } else {
        out.append(reason);
    }
    out.append("\r\n");

    bool dateSet = false;
    for (const auto& [name, value] : response.headers) {
        // The server frames the message itself; the handler's framing fields would lie.
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
            beast::iequals(name, "Connection")) {
            continue;
        }
        if (beast::iequals(name, "Date")) {
            dateSet = true;
        }
        out.append(name);
        out.append(": ");
        appendFieldValue(out, value);
        out.append("\r\n");
    }
    if (!dateSet) {
        out.append("Date: ");
        out.append(CurrentHttpDate());
        out.append("\r\n");
    }
    // RFC 9110 6.4.1: no content with 1xx, 204 and 304.
    bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    // A body source takes precedence over a plain body, and neither means length 0. No value is
    // left just for a source that does not know its length.
    std::optional<std::uint64_t> bodySize = response.bodySource ? response.bodySource->Length()
                                            : response.body     ? response.body->size()
                                                                : 0;
    if (bodyAllowed) {
        // The length is sent for a HEAD request as well, since it describes what a GET would
        // return.
        if (bodySize) {
            out.append("Content-Length: ");
            appendNumber(out, *bodySize);
            out.append("\r\n");
        } else if (version >= 11) {
            out.append("Transfer-Encoding: chunked\r\n");
        }
        // HTTP/1.0 without a length: the body ends with the connection.
    }
    // The field is written just where it differs from the version's default: HTTP/1.1 stays open,
    // HTTP/1.0 closes. The caller must pass keepAlive false for an HTTP/1.0 reply of unknown
    // length, whose end is marked by the close.
    if (!keepAlive && version >= 11) {
        out.append("Connection: close\r\n");
    } else if (keepAlive && version < 11) {
        out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    // A body source counts as a body even if its length is 0; a plain body must have at least one
    // byte.
    return bodyAllowed && !headRequest && (response.bodySource || bodySize > 0);
}

// The view points into this thread's cache, and a later call on the same thread may rewrite it.
// Copy the text before calling again or handing it to another thread.
std::string_view CurrentHttpDate() {
    // Formatted once a second per thread.
    struct Cache {
        std::time_t second = -1;
        std::string text;
    };
    thread_local Cache cache;
    auto clock = std::chrono::system_clock::now();
    std::time_t now = std::chrono::system_clock::to_time_t(clock);
    // Testing for a difference, not for a later time, also refreshes the text when the clock is
    // set back.
    if (now != cache.second) {
        cache.text = FormatHttpDate(clock);
        cache.second = now;
    }
    return cache.text;
}

namespace {

// States kept per thread: a few loops' worth of connections in a request at once; beyond that,
// and for buffers grown by a large head, the memory goes back.
constexpr std::size_t kKeptStates = 64;
constexpr std::size_t kKeptBufferBytes = 16 * 1024;

struct StatePool {
    std::vector<std::unique_ptr<Http1RequestState>> free;
    ~StatePool();
};
// Plain values, valid while the thread's objects are destroyed: a lease that ends then frees
// its state instead of pooling it.
thread_local StatePool* statePool = nullptr;
thread_local bool statePoolGone = false;

StatePool::~StatePool() {
    statePool = nullptr;
    // Without this flag the null pointer would look like a first use, and threadStatePool would
    // hand out the destroyed pool again.
    statePoolGone = true;
}

// Creates the pool on the thread's first use. Returns null once the pool has been destroyed at
// thread exit, so callers must be able to do without it.
StatePool* threadStatePool() {
    if (statePool == nullptr && !statePoolGone) {
        thread_local StatePool pool;
        statePool = &pool;
    }
    return statePool;
}

}  // namespace

Http1StateLease::Http1StateLease() {
    StatePool* pool = threadStatePool();
    if (pool != nullptr && !pool->free.empty()) {
        // The state returned last is taken first.
        state_ = std::move(pool->free.back());
        pool->free.pop_back();
    } else {
        state_ = std::make_unique<Http1RequestState>();
    }
}

Http1StateLease::~Http1StateLease() {
    StatePool* pool = threadStatePool();
    // Leaving early lets state_ free the state as an ordinary member. The pool is that of the
    // thread where the lease ends, which need not be where it began.
    if (pool == nullptr || pool->free.size() >= kKeptStates) return;
    Http1RequestState& s = *state_;
    s.buffer.clear();
    // Must follow the clear: shrink_to_fit cuts the memory down to the content, and there is none
    // by then.
    if (s.buffer.capacity() > kKeptBufferBytes) s.buffer.shrink_to_fit();
    s.head.Clear();
    s.parser.reset();
    // InterpretHead can refuse a request before it assigns these, so the last request's texts
    // would otherwise still be readable.
    s.request.method.clear();
    s.request.host.clear();
    s.request.path.clear();
    s.request.target.clear();
    s.request.remoteAddress.clear();
    s.response.status = 200;
    s.response.headers.clear();
    s.response.body.reset();  // a cached body is not pinned by a pooled state
    s.response.bodySource.reset();
    s.responseHead.clear();
    if (s.responseHead.capacity() > kKeptBufferBytes) s.responseHead.shrink_to_fit();
    pool->free.push_back(std::move(state_));
}

}  // namespace vesk::net::detail
