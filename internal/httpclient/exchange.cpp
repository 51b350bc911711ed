#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "internal/httpclient/detail/pools.hpp"
#include "internal/httpclient/detail/route.hpp"
#include "internal/httpclient/direct.hpp"
#include "internal/net/reclaim.hpp"

namespace vesk::httpclient::direct {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Clock;
using detail::Connection;
using detail::equalsIgnoreCase;
using detail::parseTarget;
using detail::Pools;
using detail::proxyMayApply;
using httpclient::detail::describe;
using httpclient::detail::noAnswer;
using httpclient::detail::ofBody;
using httpclient::detail::timedOut;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxHeaderBytes = 100 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

bool validFieldName(std::string_view name) {
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               kSymbols.find(c) != std::string_view::npos;
    });
}

bool validFieldValue(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The request's head as it goes out, or nullopt when a field cannot be sent as given.
std::optional<std::string> requestHead(const Request& request, const Target& t) {
    std::string head;
    head.reserve(128 + t.path.size() + request.userAgent.size());
    head.append(request.method.empty() ? "GET" : request.method)
        .append(" ")
        .append(t.path)
        .append(" HTTP/1.1\r\n");
    bool hasHost = false, hasUserAgent = false;
    for (const auto& field : request.headers) {
        hasHost = hasHost || equalsIgnoreCase(field.name, "Host");
        hasUserAgent = hasUserAgent || equalsIgnoreCase(field.name, "User-Agent");
    }
    if (!hasHost) head.append("Host: ").append(t.hostHeader).append("\r\n");
    if (!hasUserAgent && !request.userAgent.empty()) {
        if (!validFieldValue(request.userAgent)) return std::nullopt;
        head.append("User-Agent: ").append(request.userAgent).append("\r\n");
    }
    for (const auto& field : request.headers) {
        if (!validFieldName(field.name) || !validFieldValue(field.value)) return std::nullopt;
        head.append(field.name).append(": ").append(field.value).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

// Parses one answer: the head into a Response, then the body's bytes into whatever piece the
// reader is filling.
class AnswerParser final : public http::basic_parser<false> {
public:
    explicit AnswerParser(Response& head) : head_(head) {
        body_limit(boost::none);
        header_limit(kMaxHeaderBytes);
        // Stops after the head, so that nothing of the body is parsed before it is asked for.
        eager(false);
    }

    void FillInto(std::string& piece) {
        piece_ = &piece;
        eager(true);
    }

private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                         error_code&) override {}
    void on_response_impl(int code, beast::string_view reason, int, error_code&) override {
        // An interim answer's fields are not the final answer's.
        head_.status = code;
        head_.reason.assign(reason.data(), reason.size());
        head_.headers.clear();
    }
    void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                       error_code&) override {
        if (head_.headers.empty()) head_.headers.reserve(16);
        head_.headers.push_back(
            {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    size_t on_body_impl(beast::string_view body, error_code&) override { return take(body); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        return take(body);
    }
    void on_finish_impl(error_code&) override {}

    size_t take(beast::string_view body) {
        piece_->append(body.data(), body.size());
        return body.size();
    }

    Response& head_;
    std::string* piece_ = nullptr;
};

std::string millisecondsSince(Clock::time_point start) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool outOfDescriptors(const error_code& ec) {
    return ec.category() == boost::system::system_category() &&
           (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Opens the socket for `protocol`. With the descriptor table full the accept loop would take
// every descriptor that comes free for the next client in its queue, and a request that already
// holds its client would fail: the loop gives up what it can spare and the open is tried again.
error_code openSocket(const asio::any_io_executor& executor, tcp::socket& socket,
                      const tcp& protocol) {
    error_code ec;
    socket.open(protocol, ec);
    if (!outOfDescriptors(ec)) return ec;
    const auto loop = detail::LoopOf(executor);
    if (!loop || net::ReclaimForLoop(*loop) == 0) return ec;
    ec.clear();
    socket.open(protocol, ec);
    return ec;
}

// Connects to the first of `endpoints` that takes the connection; the error of the last
// attempt when none does.
asio::awaitable<error_code> connectAny(const asio::any_io_executor& executor, tcp::socket& socket,
                                       const std::vector<tcp::endpoint>& endpoints) {
    error_code ec = asio::error::not_found;
    for (const auto& endpoint : endpoints) {
        if (!socket.is_open()) {
            ec = openSocket(executor, socket, endpoint.protocol());
            if (ec) co_return ec;
        }
        std::tie(ec) = co_await socket.async_connect(endpoint, kAwait);
        if (!ec) co_return ec;
        error_code ignored;
        socket.close(ignored);
    }
    co_return ec;
}

// Connects a new connection to the target, within the connect limit and the request's deadline.
asio::awaitable<Result<void>> connect(const asio::any_io_executor& executor, Connection& connection,
                                      const Target& t, const Request& request, std::string_view url,
                                      Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    const auto started = Clock::now();
    Clock::time_point limit = deadline;
    if (request.connectTimeout.count() > 0) {
        limit = std::min(limit, started + request.connectTimeout);
    }
    asio::steady_timer timer(executor);
    timer.expires_at(limit);

    std::vector<tcp::endpoint> endpoints;
    if (t.numericHost) {
        endpoints.emplace_back(asio::ip::make_address(t.host),
                               static_cast<unsigned short>(std::stoi(t.port)));
    } else {
        tcp::resolver resolver(executor);
        auto raced =
            co_await (resolver.async_resolve(t.host, t.port, kAwait) || timer.async_wait(kAwait));
        if (raced.index() == 1) {
            Error failure =
                timedOut(describe(request, url,
                                  fmt::format("Resolving timed out after {} milliseconds",
                                              millisecondsSince(started))));
            co_return std::unexpected(std::move(failure));
        }
        auto [ec, results] = std::get<0>(std::move(raced));
        if (ec || results.empty()) {
            co_return std::unexpected(
                noAnswer(describe(request, url, "Could not resolve host: " + t.host)));
        }
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    auto raced =
        co_await (connectAny(executor, connection.socket, endpoints) || timer.async_wait(kAwait));
    if (raced.index() == 1) {
        Error failure = timedOut(describe(
            request, url,
            fmt::format("Connection timed out after {} milliseconds", millisecondsSince(started))));
        co_return std::unexpected(std::move(failure));
    }
    const error_code ec = std::get<0>(raced);
    if (ec) {
        co_return std::unexpected(noAnswer(describe(
            request, url,
            fmt::format("Failed to connect to {} port {}: {}", t.host, t.port, ec.message()))));
    }
    error_code ignored;
    connection.socket.set_option(tcp::no_delay(true), ignored);
    connection.socket.set_option(asio::socket_base::keep_alive(true), ignored);
    co_return Result<void>();
}

// What one request (over all its redirects) is bound by.
struct Limits {
    Clock::time_point started;
    Clock::time_point deadline;      // the whole request
    Clock::time_point headDeadline;  // the final answer's head, within `deadline`
    Clock::duration bodyIdle;        // zero: none
    bool Any() const { return headDeadline != Clock::time_point::max() || bodyIdle.count() > 0; }
};

struct Exchange {
    Pools& pools;
    const PoolLimits& poolLimits;
    const asio::any_io_executor& executor;
    const Request& request;
    const Target& target;
    std::string_view url;
    const Limits& limits;

    Error Fail(std::string_view reason) const { return noAnswer(describe(request, url, reason)); }
    Error TimedOut() const {
        return timedOut(describe(request, url,
                                 fmt::format("Operation timed out after {} milliseconds",
                                             millisecondsSince(limits.started))));
    }
};

// The failure of a read of the answer that ended with `ec` after `received` bytes.
Error readFailure(const Exchange& x, const Connection& c, error_code ec, size_t received,
                  long status, bool headerDone) {
    Error failure;
    if (c.timedOut) {
        failure = x.TimedOut();
    } else if (ec == asio::error::operation_aborted) {
        // A cancelled wait is no answer, however much of the answer had arrived.
        return x.Fail("request cancelled");
    } else if (ec == asio::error::eof) {
        failure = x.Fail(headerDone      ? "transfer closed with outstanding read data remaining"
                         : received == 0 ? "Empty reply from server"
                                         : "answer cut off in its header");
    } else {
        failure = x.Fail("Recv failure: " + ec.message());
    }
    if (headerDone) failure = ofBody(std::move(failure), status);
    return failure;
}

// The body of one answer over a connection of the pool. Reads from the socket only when asked
// for the next piece; gives the connection back, reusable only after the whole body.
class DirectBody final : public BodyReader {
public:
    // `parsed` is what the parser filled in: it keeps it, the stream has its own copy.
    DirectBody(const Exchange& x, std::unique_ptr<Connection> connection,
               std::unique_ptr<AnswerParser> parser, std::unique_ptr<Response> parsed, long status)
        : pools_(x.pools),
          poolLimits_(x.poolLimits),
          executor_(x.executor),
          url_(x.url),
          limits_(x.limits),
          connection_(std::move(connection)),
          parser_(std::move(parser)),
          parsed_(std::move(parsed)),
          status_(status) {
        target_.origin = x.target.origin;
        // What the failures name: the method and the URL, not the whole request.
        request_.method = x.request.method;
        parser_->FillInto(piece_);
    }
    ~DirectBody() override { pools_.Return(target_.origin, std::move(connection_), reusable_); }

    asio::awaitable<Result<std::string_view>> Next() override {
        piece_.clear();
        if (failure_) co_return std::unexpected(*failure_);
        if (ended_) co_return std::string_view();
        const Exchange x{pools_, poolLimits_, executor_, request_, target_, url_, limits_};
        Connection& c = *connection_;
        for (;;) {
            if (parser_->is_done()) {
                ended_ = true;
                // Bytes beyond the answer would be taken for the next request's answer.
                reusable_ =
                    parser_->keep_alive() && !closed_ && status_ != 101 && c.buffer.size() == 0;
                co_return std::string_view(piece_);
            }
            if (c.buffer.size() > 0) {
                error_code ec;
                const size_t used = parser_->put(c.buffer.data(), ec);
                c.buffer.consume(used);
                if (ec && ec != http::error::need_more) {
                    co_return fail(ofBody(x.Fail("Invalid HTTP answer: " + ec.message()), status_));
                }
                if (!piece_.empty()) co_return std::string_view(piece_);
                if (!ec && used > 0) continue;
            }
            if (limits_.bodyIdle.count() > 0) {
                c.LimitUntil(std::min(limits_.deadline, Clock::now() + limits_.bodyIdle));
            }
            auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadChunk), kAwait);
            c.buffer.commit(n);
            received_ += n;
            // Time the reader spends away from here is not idle time of the connection.
            if (limits_.bodyIdle.count() > 0) c.LimitUntil(limits_.deadline);
            if (!ec) continue;
            if (ec == asio::error::eof && !c.timedOut && c.buffer.size() == 0) {
                // An answer without a length ends with the connection.
                error_code end;
                parser_->put_eof(end);
                if (!end && parser_->is_done()) {
                    closed_ = true;
                    continue;
                }
            }
            co_return fail(readFailure(x, c, ec, received_, status_, true));
        }
    }

private:
    std::unexpected<Error> fail(Error failure) {
        failure_ = failure;
        return std::unexpected(std::move(failure));
    }

    Pools& pools_;
    PoolLimits poolLimits_;
    asio::any_io_executor executor_;
    Target target_;    // its origin: the pool's key
    Request request_;  // its method
    std::string url_;
    Limits limits_;
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<AnswerParser> parser_;
    std::unique_ptr<Response> parsed_;
    long status_;
    std::string piece_;
    size_t received_ = 0;
    bool closed_ = false;
    bool ended_ = false;
    bool reusable_ = false;
    std::optional<Error> failure_;
};

// A connection held by one request until its answer's body takes it over; closed when the
// request fails on the way.
struct Lease {
    Pools& pools;
    const std::string& origin;
    std::unique_ptr<Connection> connection;

    ~Lease() { pools.Return(origin, std::move(connection), false); }
};

// Reads the head of the final answer (after any interim ones). Nullopt: a pooled connection
// that ended before any byte of the answer.
asio::awaitable<Result<std::optional<Stream>>> readHead(const Exchange& x, Lease& lease,
                                                        bool reused) {
    Connection& c = *lease.connection;
    size_t received = 0;
    for (;;) {
        auto head = std::make_unique<Response>();
        auto parser = std::make_unique<AnswerParser>(*head);
        if (x.request.method == "HEAD") parser->skip(true);
        while (!parser->is_header_done()) {
            if (c.buffer.size() > 0) {
                error_code ec;
                const size_t used = parser->put(c.buffer.data(), ec);
                c.buffer.consume(used);
                if (ec && ec != http::error::need_more) {
                    co_return std::unexpected(x.Fail("Invalid HTTP answer: " + ec.message()));
                }
                if (!ec && used > 0) continue;
            }
            auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadChunk), kAwait);
            c.buffer.commit(n);
            received += n;
            if (!ec) continue;
            if (reused && received == 0 && !c.timedOut && ec != asio::error::operation_aborted) {
                co_return std::nullopt;
            }
            co_return std::unexpected(readFailure(x, c, ec, received, head->status, false));
        }
        // An interim answer (100 Continue, 103 Early Hints) is followed by the real one.
        if (head->status >= 100 && head->status < 200 && head->status != 101) continue;
        // The head is in: from here on the body's own limit applies.
        c.LimitUntil(x.limits.deadline);
        Stream stream;
        stream.head = std::move(*head);
        stream.body = std::make_unique<DirectBody>(
            x, std::move(lease.connection), std::move(parser), std::move(head), stream.head.status);
        co_return std::optional<Stream>(std::move(stream));
    }
}

// One request and the head of its answer. A pooled connection that ends before any byte of the
// answer was most likely closed by the server while idle: the request then goes once more, on
// a new connection in its place.
asio::awaitable<Result<Stream>> exchange(const Exchange& x) {
    auto head = requestHead(x.request, x.target);
    if (!head) co_return std::unexpected(x.Fail("invalid request options"));

    Lease lease{x.pools, x.target.origin, nullptr};
    {
        auto acquired = co_await x.pools.Acquire(x.executor, x.target.origin, x.poolLimits,
                                                 x.limits.headDeadline);
        if (!acquired.connection) {
            // Waiting for a connection is part of waiting for the answer's head.
            co_return std::unexpected(acquired.timedOut ? x.TimedOut()
                                                        : x.Fail("request cancelled"));
        }
        lease.connection = std::move(acquired.connection);
    }
    for (;;) {
        const bool reused = lease.connection->socket.is_open();
        if (!reused) {
            // Resolving and connecting race a timer: on a strand, so that their completions
            // never run at once on two I/O threads.
            auto connecting = asio::co_spawn(asio::make_strand(x.executor),
                                             connect(x.executor, *lease.connection, x.target,
                                                     x.request, x.url, x.limits.headDeadline),
                                             asio::use_awaitable);
            auto connected = co_await std::move(connecting);
            if (!connected) co_return std::unexpected(std::move(connected.error()));
        }
        Connection& c = *lease.connection;
        x.pools.MarkBusy(c, x.limits.headDeadline, x.limits.Any());

        auto [writeError, written] =
            co_await asio::async_write(c.socket, asio::buffer(*head), kAwait);
        if (writeError) {
            if (reused && !c.timedOut && writeError != asio::error::operation_aborted) {
                lease.connection = x.pools.Renew(std::move(lease.connection));
                continue;
            }
            if (c.timedOut) co_return std::unexpected(x.TimedOut());
            if (writeError == asio::error::operation_aborted) {
                co_return std::unexpected(x.Fail("request cancelled"));
            }
            co_return std::unexpected(x.Fail("Send failure: " + writeError.message()));
        }

        auto stream = co_await readHead(x, lease, reused);
        if (!stream) co_return std::unexpected(std::move(stream.error()));
        if (!*stream) {
            lease.connection = x.pools.Renew(std::move(lease.connection));
            continue;
        }
        co_return std::move(**stream);
    }
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolveLocation(std::string_view base, std::string_view location) {
    auto baseUrl = urls::parse_uri(base);
    auto reference = urls::parse_uri_reference(location);
    if (!baseUrl || !reference) return std::nullopt;
    urls::url resolved;
    if (!urls::resolve(*baseUrl, *reference, resolved)) return std::nullopt;
    resolved.remove_fragment();
    return std::string(resolved.buffer());
}

Clock::time_point after(Clock::time_point start, std::chrono::milliseconds limit) {
    return limit.count() > 0 ? start + limit : Clock::time_point::max();
}

// The request again for another transport, to `url`, with what is left of its time. Kept out
// of Open's coroutine so that every request's frame does without a second request.
Request onward(const Request& request, const std::string& url, const Limits& limits) {
    Request next = request;
    next.url = url;
    auto left = [](Clock::time_point until) {
        if (until == Clock::time_point::max()) return std::chrono::milliseconds(0);
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        return std::max(rest, std::chrono::milliseconds(1));
    };
    next.timeout = left(limits.deadline);
    next.headTimeout = left(limits.headDeadline);
    return next;
}

}  // namespace

// A cancelled wait ends the pending read or write with operation_aborted, which is reported
// as a NoAnswer failure without awaiting anything further.
asio::awaitable<Result<Stream>> Open(Request request, Target first, Elsewhere elsewhere,
                                     PoolLimits poolLimits) {
    Limits limits;
    limits.started = Clock::now();
    limits.deadline = after(limits.started, request.timeout);
    limits.headDeadline = std::min(limits.deadline, after(limits.started, request.headTimeout));
    limits.bodyIdle = request.bodyIdleTimeout;
    const auto executor = co_await asio::this_coro::executor;
    Pools& pools = asio::use_service<Pools>(asio::query(executor, asio::execution::context));

    std::string url = request.url;
    std::optional<Target> target = std::move(first);
    for (int redirects = 0;; ++redirects) {
        const Exchange x{pools, poolLimits, executor, request, *target, url, limits};
        auto stream = co_await exchange(x);
        if (!stream) co_return std::unexpected(std::move(stream.error()));

        std::optional<std::string_view> location;
        if (request.followRedirects && isRedirect(stream->head.status)) {
            location = stream->head.Header("Location");
        }
        if (!location) {
            stream->head.effectiveUrl = std::move(url);
            co_return std::move(*stream);
        }
        if (redirects == kMaxRedirects) {
            co_return std::unexpected(
                noAnswer(describe(request, request.url,
                                  fmt::format("Maximum ({}) redirects followed", kMaxRedirects))));
        }
        auto next = resolveLocation(url, *location);
        if (!next) {
            co_return std::unexpected(noAnswer(describe(
                request, request.url, fmt::format("bad redirect location \"{}\"", *location))));
        }
        // The redirect's own body is read to its end, so that its connection can be reused.
        for (;;) {
            auto piece = co_await stream->body->Next();
            if (!piece) co_return std::unexpected(std::move(piece.error()));
            if (piece->empty()) break;
        }
        stream->body.reset();
        auto nextTarget = parseTarget(*next);
        if (!nextTarget || nextTarget->origin != target->origin) {
            // Credentials stay with the host and port they were meant for, as with libcurl.
            std::erase_if(request.headers, [](const Header& field) {
                return equalsIgnoreCase(field.name, "Authorization") ||
                       equalsIgnoreCase(field.name, "Cookie");
            });
        }
        url = std::move(*next);
        if (!nextTarget || proxyMayApply(*nextTarget)) {
            co_return co_await elsewhere(onward(request, url, limits));
        }
        target = std::move(nextTarget);
    }
}

size_t CloseIdle(asio::execution_context& context) {
    if (!asio::has_service<Pools>(context)) return 0;
    return asio::use_service<Pools>(context).CloseIdle();
}

}  // namespace vesk::httpclient::direct
