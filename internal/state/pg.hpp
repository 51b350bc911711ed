#pragma once

// A PostgreSQL connection driven by an Asio event loop through libpq's asynchronous interface:
// the connection's socket is waited on with the loop, never with a blocking libpq call. One
// coroutine at a time may use a connection (libpq runs one query at a time on it).

#include <libpq-fe.h>
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error/error.hpp"

namespace vesk::state {

// What the rows of a result hold: text, or nothing for NULL.
using Field = std::optional<std::string>;
using Row = std::vector<Field>;

struct Rows {
    std::vector<Row> rows;
    // The rows the statement inserted, updated or deleted ("" counts as 0).
    long affected = 0;
};

struct Notification {
    std::string channel;
    std::string payload;
    int backendPid = 0;
};

// Why a connection could not be opened, as the start needs to tell them apart.
enum class OpenFailure {
    Malformed,    // the connection string does not parse
    Refused,      // the server answered and said no: password, role, database, TLS
    Unreachable,  // no server answered in time, or the connection broke
};

struct OpenError {
    OpenFailure failure = OpenFailure::Unreachable;
    // libpq's text with the connection string's password, if any, replaced by "********".
    std::string message;
};

class Connection {
public:
    using Executor = boost::asio::any_io_executor;

    // Opens a connection with `conninfo` (a libpq keyword string or URI), waiting at most
    // `within` for the server.
    static boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, OpenError>> Open(
        Executor executor, std::string conninfo, std::chrono::milliseconds within);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement with text parameters ($1, $2, ...). A failed statement or a lost
    // connection is an error carrying the server's message.
    boost::asio::awaitable<Result<Rows>> Query(std::string_view sql,
                                               std::vector<Field> params = {});
    // Runs a script of several statements without parameters.
    boost::asio::awaitable<Result<void>> Execute(std::string_view sql);
    // The notifications received so far, or, when there are none, the next ones to arrive.
    boost::asio::awaitable<Result<std::vector<Notification>>> NextNotifications();

    // The server process serving this connection.
    int BackendPid() const;
    bool Broken() const;

private:
    Connection(Executor executor, PGconn* conn, std::string password);
    boost::asio::awaitable<Result<void>> waitSocket(bool write);
    boost::asio::awaitable<Result<void>> flush();
    Result<void> rewrap();
    Error failure(std::string_view what) const;

    struct Finish {
        void operator()(PGconn* c) const { PQfinish(c); }
    };
    Executor executor_;
    std::unique_ptr<PGconn, Finish> conn_;
    std::string password_;
    // A copy of libpq's socket, for the loop to wait on; its inode tells which one it is.
    std::optional<boost::asio::posix::stream_descriptor> socket_;
    ino_t wrapped_ = 0;
};

// Hides `secret` (when not empty) in `text`.
std::string Redact(std::string text, std::string_view secret);

}  // namespace vesk::state
