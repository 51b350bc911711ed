#include "internal/state/pg.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <utility>

namespace vesk::state {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

struct ClearResult {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ClearResult>;

struct FreeOptions {
    void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// libpq ends its messages with a line break; a log line has none.
std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    // One line: libpq breaks its hints onto indented lines of their own.
    std::string line;
    for (char c : s) {
        if (c == '\n' || c == '\t') c = ' ';
        if (c == ' ' && !line.empty() && line.back() == ' ') continue;
        line += c;
    }
    return line;
}

// Texts by which libpq tells a server's refusal from a server that was not reached; a refusal
// will not go away by trying again, so it stops the start.
bool isRefusal(std::string_view message) {
    static constexpr std::string_view kRefusals[] = {
        "authentication failed",
        "password",
        "does not exist",
        "SSL",
        "certificate",
        "no pg_hba.conf entry",
        "permission denied",
        "not permitted",
        "server does not support",
    };
    for (std::string_view r : kRefusals) {
        if (message.find(r) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string Redact(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8)) {
        text.replace(at, secret.size(), "********");
    }
    return text;
}

Connection::Connection(Executor executor, PGconn* conn, std::string password)
    : executor_(std::move(executor)), conn_(conn), password_(std::move(password)) {}

Connection::~Connection() {
    // socket_ holds a copy of libpq's descriptor, closed with it; libpq closes its own.
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, OpenError>> Connection::Open(
    Executor executor, std::string conninfo, std::chrono::milliseconds within) {
    // Parsed first so that a malformed string never reaches the server, and so that its
    // password is known and can be kept out of every message.
    char* parseError = nullptr;
    std::unique_ptr<PQconninfoOption, FreeOptions> options(
        PQconninfoParse(conninfo.c_str(), &parseError));
    if (!options) {
        std::string why = trimmed(parseError);
        PQfreemem(parseError);
        // The parser quotes the text it stumbled on, which may be the password itself.
        std::string shown;
        bool quoted = false;
        for (char c : why) {
            if (c == '"') {
                quoted = !quoted;
                shown += quoted ? "\"…" : "\"";
            } else if (!quoted) {
                shown += c;
            }
        }
        co_return std::unexpected(OpenError{OpenFailure::Malformed, shown});
    }
    std::string password;
    for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
        if (std::string_view(o->keyword) == "password" && o->val) password = o->val;
    }
    if (password.empty()) {
        if (const char* env = std::getenv("PGPASSWORD")) password = env;
    }

    PGconn* raw = PQconnectStart(conninfo.c_str());
    if (raw == nullptr) {
        co_return std::unexpected(OpenError{OpenFailure::Unreachable, "out of memory"});
    }
    // The server's notices (a backend ended by an administrator, say) are for its own log; the
    // failure they precede reaches the caller as an error.
    PQsetNoticeProcessor(
        raw, [](void*, const char*) {}, nullptr);
    std::unique_ptr<Connection> c(new Connection(executor, raw, password));
    auto failed = [&](OpenFailure kind) {
        std::string message = Redact(trimmed(PQerrorMessage(raw)), c->password_);
        if (kind == OpenFailure::Unreachable && isRefusal(message)) kind = OpenFailure::Refused;
        return std::unexpected(OpenError{kind, std::move(message)});
    };
    if (PQstatus(raw) == CONNECTION_BAD) co_return failed(OpenFailure::Unreachable);

    auto poll = [&]() -> asio::awaitable<Result<void>> {
        PostgresPollingStatusType status = PGRES_POLLING_WRITING;
        for (;;) {
            if (status == PGRES_POLLING_OK) co_return Result<void>{};
            if (status == PGRES_POLLING_FAILED) co_return Fail("failed");
            // libpq may move to another socket (another host or address) while it connects.
            if (auto wrapped = c->rewrap(); !wrapped) co_return wrapped;
            if (auto ready = co_await c->waitSocket(status == PGRES_POLLING_WRITING); !ready) {
                co_return ready;
            }
            status = PQconnectPoll(raw);
        }
    };
    asio::steady_timer deadline(executor, within);
    auto outcome = co_await (poll() || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
        co_return std::unexpected(OpenError{OpenFailure::Unreachable,
                                            fmt::format("no answer within {} ms", within.count())});
    }
    if (!std::get<0>(outcome)) co_return failed(OpenFailure::Unreachable);
    if (PQsetnonblocking(raw, 1) != 0) co_return failed(OpenFailure::Unreachable);
    if (auto wrapped = c->rewrap(); !wrapped) {
        co_return std::unexpected(OpenError{OpenFailure::Unreachable, wrapped.error().message});
    }
    co_return std::move(c);
}

Result<void> Connection::rewrap() {
    int fd = PQsocket(conn_.get());
    if (fd < 0) return Fail("no socket");
    // libpq closes its socket when it gives up on an address and may get the same number for
    // the next one: the socket's inode tells them apart.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(ErrnoText(errno));
    if (socket_ && st.st_ino == wrapped_) return {};
    // The loop waits on a copy of the descriptor: libpq may close its own at any failure, and a
    // number that another thread opens meanwhile must never be handed to the reactor.
    socket_.reset();
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Fail(ErrnoText(errno));
    socket_.emplace(executor_);
    boost::system::error_code ec;
    socket_->assign(copy, ec);
    if (ec) {
        ::close(copy);
        socket_.reset();
        return Fail(ec.message());
    }
    wrapped_ = st.st_ino;
    return {};
}

asio::awaitable<Result<void>> Connection::waitSocket(bool write) {
    boost::system::error_code ec;
    co_await socket_->async_wait(
        write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(ec.message());
    co_return Result<void>{};
}

Error Connection::failure(std::string_view what) const {
    std::string message = Redact(trimmed(PQerrorMessage(conn_.get())), password_);
    if (message.empty()) message = std::string(what);
    return Error(std::move(message));
}

bool Connection::Broken() const { return PQstatus(conn_.get()) != CONNECTION_OK; }

int Connection::BackendPid() const { return PQbackendPID(conn_.get()); }

asio::awaitable<Result<void>> Connection::flush() {
    for (;;) {
        int r = PQflush(conn_.get());
        if (r == 0) co_return Result<void>{};
        if (r < 0) co_return std::unexpected(failure("sending failed"));
        if (auto ready = co_await waitSocket(true); !ready) co_return ready;
    }
}

asio::awaitable<Result<Rows>> Connection::Query(std::string_view sql, std::vector<Field> params) {
    if (Broken()) co_return Fail("connection lost");
    std::string text(sql);
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Field& p : params) values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryParams(conn_.get(), text.c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0)) {
        co_return std::unexpected(failure("sending failed"));
    }
    if (auto sent = co_await flush(); !sent) co_return std::unexpected(sent.error());

    Rows out;
    std::optional<Error> error;
    for (;;) {
        while (PQisBusy(conn_.get())) {
            if (auto ready = co_await waitSocket(false); !ready) {
                co_return std::unexpected(ready.error());
            }
            if (!PQconsumeInput(conn_.get())) co_return std::unexpected(failure("connection lost"));
        }
        ResultPtr r(PQgetResult(conn_.get()));
        if (!r) break;
        ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            out = Rows{};
            for (int i = 0; i < PQntuples(r.get()); ++i) {
                Row row;
                for (int j = 0; j < PQnfields(r.get()); ++j) {
                    if (PQgetisnull(r.get(), i, j)) {
                        row.emplace_back();
                    } else {
                        row.emplace_back(
                            std::string(PQgetvalue(r.get(), i, j), PQgetlength(r.get(), i, j)));
                    }
                }
                out.rows.push_back(std::move(row));
            }
            out.affected = std::strtol(PQcmdTuples(r.get()), nullptr, 10);
        } else if (!error) {
            error = Error(Redact(trimmed(PQresultErrorMessage(r.get())), password_));
        }
    }
    if (error) co_return std::unexpected(*error);
    co_return out;
}

asio::awaitable<Result<void>> Connection::Execute(std::string_view sql) {
    if (Broken()) co_return Fail("connection lost");
    std::string text(sql);
    if (!PQsendQuery(conn_.get(), text.c_str()))
        co_return std::unexpected(failure("sending failed"));
    if (auto sent = co_await flush(); !sent) co_return sent;
    std::optional<Error> error;
    for (;;) {
        while (PQisBusy(conn_.get())) {
            if (auto ready = co_await waitSocket(false); !ready) co_return ready;
            if (!PQconsumeInput(conn_.get())) co_return std::unexpected(failure("connection lost"));
        }
        ResultPtr r(PQgetResult(conn_.get()));
        if (!r) break;
        ExecStatusType status = PQresultStatus(r.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && !error) {
            error = Error(Redact(trimmed(PQresultErrorMessage(r.get())), password_));
        }
    }
    if (error) co_return std::unexpected(*error);
    co_return Result<void>{};
}

asio::awaitable<Result<std::vector<Notification>>> Connection::NextNotifications() {
    std::vector<Notification> out;
    for (;;) {
        if (!PQconsumeInput(conn_.get())) co_return std::unexpected(failure("connection lost"));
        while (PGnotify* n = PQnotifies(conn_.get())) {
            out.push_back({n->relname, n->extra ? n->extra : "", n->be_pid});
            PQfreemem(n);
        }
        if (!out.empty()) co_return out;
        if (Broken()) co_return Fail("connection lost");
        if (auto ready = co_await waitSocket(false); !ready)
            co_return std::unexpected(ready.error());
    }
}

}  // namespace vesk::state
