/*
 * Keeps what several instances must share in one PostgreSQL database: certificates, session ticket
 * keys, the ACME account, order counts and challenges. Start connects on the caller's thread, then
 * one thread runs io_, where supervise runs the listen, write and ticket loops and reconnects when
 * one of them ends. The listener connection hears of other instances' rows and reads them, the
 * writer empties the outbox, and the marks connection holds advisory locks and serves ticket keys
 * and challenges. Other threads come in through the mutex-guarded outbox or by spawning onto io_.
 * While the database is away the local store goes on serving, and connect writes its records back
 * later.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <future>
#include <tuple>
#include <utility>
#include <variant>

#include "internal/files/files.hpp"
#include "internal/log/log.hpp"
#include "internal/net/run.hpp"
#include "internal/pki/pki.hpp"
#include "internal/state/state.hpp"

namespace vesk::state {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using certificates::CertificateWrapper;

namespace {

// The counts of the orders the cluster's account placed: each row one admitted order, as the
// order budget counts them (names and registered domains separated by spaces; outcome
// "pending", "issued" or "failed").
constexpr std::string_view kOrdersTable = R"sql(
CREATE TABLE IF NOT EXISTS vesk_orders (
    id text PRIMARY KEY,
    admitted_at timestamptz NOT NULL,
    names text NOT NULL,
    domains text NOT NULL,
    renewal boolean NOT NULL,
    outcome text NOT NULL,
    issued_at timestamptz
);
)sql";

// Whether the first instance's counts file was imported.
constexpr std::string_view kImportedColumn = R"sql(
ALTER TABLE vesk_schema ADD COLUMN IF NOT EXISTS orders_imported boolean NOT NULL DEFAULT false;
)sql";

// Goes into both the creation script and the upgrade from version 1, hence a statement that may
// run twice and ends in its own semicolon. The key is the pair, so one token may stand for several
// domains, and a lookup by token returns a list.
constexpr std::string_view kChallengesTable = R"sql(
CREATE TABLE IF NOT EXISTS vesk_challenges (
    token text NOT NULL,
    domain text NOT NULL,
    key_authorization text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (token, domain)
);
)sql";

// Taken around the creation of the tables, so that instances starting at once do not trip
// over each other's half-made catalogue entries.
constexpr std::string_view kCreateTables = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(1986359659);
CREATE TABLE IF NOT EXISTS vesk_schema (version integer NOT NULL);
{}INSERT INTO vesk_schema (version) SELECT 3 WHERE NOT EXISTS (SELECT 1 FROM vesk_schema);
CREATE TABLE IF NOT EXISTS vesk_certificates (
    name text PRIMARY KEY,
    domain text NOT NULL,
    not_after text NOT NULL,
    not_after_at timestamptz NOT NULL,
    private_key text NOT NULL,
    certificate text NOT NULL,
    issuer_certificate text NOT NULL,
    certificate_url text NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS vesk_ticket_keys (
    id integer PRIMARY KEY CHECK (id = 1),
    current_key text NOT NULL,
    previous_key text NOT NULL,
    rotate_at timestamptz NOT NULL
);
CREATE TABLE IF NOT EXISTS vesk_account (
    id integer PRIMARY KEY CHECK (id = 1),
    data text NOT NULL
);
{}{}COMMIT;
)sql";

// Version 1 had no shared challenges.
constexpr std::string_view kUpgradeTo2 = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(1986359659);
{}UPDATE vesk_schema SET version = 2 WHERE version < 2;
COMMIT;
)sql";

// Version 2 had no shared order counts: each instance counted alone, in its file.
constexpr std::string_view kUpgradeTo3 = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(1986359659);
{}UPDATE vesk_schema SET version = 3 WHERE version < 3;
COMMIT;
)sql";

// A challenge's entry outlives any validation by far after this; one an instance could not
// remove (it died, or the database was away) is then ignored and swept.
constexpr std::string_view kChallengeAge = "1 hour";
// A database that stops answering but keeps the connection would hold an issuance until TCP
// gives up: past this, publishing a challenge fails (the issuance fails as for a database
// away) and withdrawing one gives up (its age lets it go).
constexpr std::chrono::seconds kChallengeWithin(5);

// The same name is spelled out in kUpsert's pg_notify and in connect's LISTEN; all three have to
// change together.
constexpr std::string_view kChannel = "vesk_certificates";
// The fallback's row; no host name is empty.
constexpr std::string_view kFallbackName = "";

// take reads these by position, 0 to 6, and write fills kUpsert's $1 to $7 in the same order. A
// column added or moved here has to be followed in both.
constexpr std::string_view kColumns =
    "name, domain, not_after, private_key, certificate, issuer_certificate, certificate_url";

// A record replaces the stored one only when it falls due later: a copy that an instance kept
// through an outage never overwrites a renewal that another one wrote meanwhile.
constexpr std::string_view kUpsert = R"sql(
WITH up AS (
    INSERT INTO vesk_certificates AS c (name, domain, not_after, not_after_at, private_key,
        certificate, issuer_certificate, certificate_url)
    VALUES ($1, $2, $3::text, $3::text::timestamptz, $4, $5, $6, $7)
    ON CONFLICT (name) DO UPDATE SET domain = EXCLUDED.domain, not_after = EXCLUDED.not_after,
        not_after_at = EXCLUDED.not_after_at, private_key = EXCLUDED.private_key,
        certificate = EXCLUDED.certificate, issuer_certificate = EXCLUDED.issuer_certificate,
        certificate_url = EXCLUDED.certificate_url, updated_at = now()
    WHERE c.not_after_at < EXCLUDED.not_after_at
    RETURNING c.name)
SELECT pg_notify('vesk_certificates', name) FROM up
)sql";

// An order is written whole each time: the first write adds it, a later one may only move it
// from under way to its end. Rows older than a week are swept, but those of an issued
// certificate are kept as long as the budget remembers renewals.
constexpr std::string_view kOrderUpsert = R"sql(
WITH swept AS (
    DELETE FROM vesk_orders WHERE admitted_at < now() - interval '7 days'
        AND (outcome <> 'issued' OR issued_at < now() - interval '100 days')),
up AS (
    INSERT INTO vesk_orders AS o (id, admitted_at, names, domains, renewal, outcome, issued_at)
    VALUES ($1, to_timestamp($2), $3, $4, $5::boolean, $6, to_timestamp($7))
    ON CONFLICT (id) DO UPDATE SET outcome = EXCLUDED.outcome, issued_at = EXCLUDED.issued_at
    WHERE o.outcome = 'pending' AND EXCLUDED.outcome <> 'pending'
    RETURNING o.id)
SELECT pg_notify('vesk_orders', id) FROM up
)sql";

// orderOf reads these by position. Times come as whole seconds since the epoch, digits that timeOf
// can parse, and a null issued_at stays null.
constexpr std::string_view kOrderColumns =
    "id, extract(epoch FROM admitted_at)::bigint, names, domains, renewal, outcome, "
    "extract(epoch FROM issued_at)::bigint";

// Makes a null column and an empty one look alike; a caller that must tell them apart tests the
// Field itself, as orderOf does for the time of issue.
std::string field(const Field& f) { return f.value_or(""); }

// Runs `op` on the back-end's loop `io` and completes on the awaiting coroutine's executor with
// its result, or with `otherwise` once `within` has passed, whichever comes first; a late
// result is dropped. Not a coroutine, for the reason Turnstile::Enter in the responder gives:
// the handler carries the awaiting coroutine's executor, and whichever comes first completes it.
template <class T>
asio::awaitable<T> firstOf(asio::io_context& io, asio::awaitable<T> op,
                           std::chrono::milliseconds within, T otherwise) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
        [&io, within](auto handler, asio::awaitable<T> op, T otherwise) {
            using Handler = decltype(handler);
            // Owned jointly by the timer's handler and by the completion of `op`, so it lives
            // until the later of the two has run, even when the awaiting coroutine has long gone
            // on.
            struct Wait {
                Wait(Handler h, asio::any_io_executor executor, std::chrono::milliseconds within,
                     T otherwise)
                    : handler(std::move(h)),
                      timer(std::move(executor), within),
                      otherwise(std::move(otherwise)) {}
                Handler handler;
                asio::steady_timer timer;
                T otherwise;
                // The handler may be called only once, yet both sides call finish; the exchange
                // lets the first through and turns the second away.
                std::atomic<bool> done{false};
                // On the awaiting coroutine's executor.
                void finish(std::optional<T> result) {
                    if (done.exchange(true)) return;
                    // When the result came first, this ends the wait at once. When the timer came
                    // first, nothing stops `op`: it runs to its end on `io` and its result finds
                    // `done` set.
                    timer.cancel();
                    std::move(handler)(result ? std::move(*result) : std::move(otherwise));
                }
            };
            // Has to be read before the next statement moves the handler away.
            auto executor = asio::get_associated_executor(handler);
            auto wait =
                std::make_shared<Wait>(std::move(handler), executor, within, std::move(otherwise));
            // The error code needs no look: a cancelled wait comes from finish itself, after
            // `done` was set, so this second call returns at once.
            wait->timer.async_wait(
                [wait](const boost::system::error_code&) { wait->finish(std::nullopt); });
            // This completion runs on the thread of `io`, so the result is posted over before
            // finish touches the handler or the timer. If `op` threw, the optional stays empty and
            // the awaiting side gets `otherwise`, just as after a timeout.
            asio::co_spawn(io, std::move(op), [wait, executor](std::exception_ptr e, T result) {
                std::optional<T> done;
                if (!e) done.emplace(std::move(result));
                asio::post(executor, [wait, done = std::move(done)]() mutable {
                    wait->finish(std::move(done));
                });
            });
        },
        asio::use_awaitable, std::move(op), std::move(otherwise));
}

using SharedOrder = acme::OrderBudget::SharedOrder;

// The `otherwise` value for the challenge queries: it is built before the wait begins and used
// only if no result came in time.
Result<Rows> silent() {
    return Fail(
        fmt::format("the state database did not answer within {}s", kChallengeWithin.count()));
}

// These words are stored in the outcome column: kOrderUpsert compares against "pending" and
// kOrdersTable's sweep keeps "issued" rows longer, while orderOf maps them back. Changing one
// means changing the SQL too.
std::string_view outcomeText(SharedOrder::Outcome outcome) {
    switch (outcome) {
        case SharedOrder::Outcome::Pending:
            return "pending";
        case SharedOrder::Outcome::Issued:
            return "issued";
        case SharedOrder::Outcome::Failed:
            break;
    }
    return "failed";
}

// Drops the fraction: a time 1000.9 s after the epoch is sent as "1000", and timeOf gives back
// exactly 1000 s. An order read back can therefore be up to a second earlier than the one written.
std::string seconds(acme::OrderBudget::TimePoint t) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The inverse of `seconds`. A null, empty or non-numeric field leaves `s` at 0, which gives the
// epoch rather than an error.
acme::OrderBudget::TimePoint timeOf(const Field& f) {
    long long s = 0;
    const std::string text = field(f);
    std::from_chars(text.data(), text.data() + text.size(), s);
    return acme::OrderBudget::TimePoint(std::chrono::seconds(s));
}

// Undoes the joining by spaces in orderParams. Empty pieces are skipped: for "a  b" the first
// round takes "a" and moves to 2, the second finds the space at 2 itself and adds nothing, the
// third takes "b". An empty text gives an empty list.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Builds $1 to $7 of kOrderUpsert, in that order. Names and domains are joined by single spaces,
// so an entry that itself held a space would come back from `words` as two.
std::vector<Field> orderParams(const SharedOrder& o) {
    std::vector<Field> params;
    params.emplace_back(o.id);
    params.emplace_back(seconds(o.at));
    params.emplace_back(fmt::format("{}", fmt::join(o.names, " ")));
    params.emplace_back(fmt::format("{}", fmt::join(o.domains, " ")));
    params.emplace_back(o.renewal ? "true" : "false");
    params.emplace_back(std::string(outcomeText(o.outcome)));
    // The time of issue is sent for an issued order alone; otherwise a null goes out, and
    // to_timestamp of null stores null.
    if (o.outcome == SharedOrder::Outcome::Issued) {
        params.emplace_back(seconds(o.issuedAt));
    } else {
        params.emplace_back(std::nullopt);
    }
    return params;
}

SharedOrder orderOf(const Row& row) {
    SharedOrder o;
    o.id = field(row.at(0));
    o.at = timeOf(row.at(1));
    o.names = words(field(row.at(2)));
    o.domains = words(field(row.at(3)));
    // PostgreSQL writes a boolean as "t" or "f" in text results, although orderParams sends "true"
    // or "false" for the cast to read.
    o.renewal = field(row.at(4)) == "t";
    const std::string outcome = field(row.at(5));
    // A word other than the first two counts as failed, the counterpart of outcomeText's last
    // line.
    o.outcome = outcome == "pending"  ? SharedOrder::Outcome::Pending
                : outcome == "issued" ? SharedOrder::Outcome::Issued
                                      : SharedOrder::Outcome::Failed;
    // Tests the Field and not its text, so an order without a time of issue keeps the member's
    // default instead of the epoch.
    if (row.at(6)) o.issuedAt = timeOf(row.at(6));
    return o;
}

}  // namespace

// The lookup is handed in, so the caller decides where the values come from. A variable that is
// not set leaves the default, but one set to an empty text replaces it.
Settings ReadSettings(const Getenv& getenv) {
    Settings s;
    if (const char* v = getenv("VESK_STATE_DATABASE")) s.database = v;
    if (const char* v = getenv("VESK_STATE_KEY_FILE")) s.keyFile = v;
    return s;
}

// Creates the tables or brings them up step by step, then refuses those newer than kSchemaVersion.
// connect calls this on every attempt, so a database that was replaced during an outage gets its
// tables as well.
asio::awaitable<Result<void>> EnsureSchema(Connection& conn) {
    // Read first: an instance whose role may not create tables starts on tables made for it.
    auto exists = co_await conn.Query("SELECT to_regclass('vesk_schema') IS NOT NULL");
    if (!exists) co_return std::unexpected(exists.error());
    Result<Rows> version;
    if (exists->rows.at(0).at(0) == "t") {
        // max over a table without rows yields one row holding null, so the row access below
        // holds; the null itself sends us into the creation, whose statements pass over what
        // exists.
        version = co_await conn.Query("SELECT max(version) FROM vesk_schema");
        if (!version) co_return std::unexpected(version.error());
    }
    // The order of the two tests matters: `version` was queried only if the table exists, and the
    // || keeps it from being looked into otherwise.
    if (exists->rows.at(0).at(0) != "t" || !version->rows.at(0).at(0)) {
        // The three placeholders take, in order, the column of vesk_schema, the challenges and the
        // orders. A failure midway leaves the connection inside an aborted transaction, which the
        // ROLLBACK ends, letting go of the advisory lock too.
        if (auto created = co_await conn.Execute(fmt::format(
                fmt::runtime(kCreateTables), kImportedColumn, kChallengesTable, kOrdersTable));
            !created) {
            (void)co_await conn.Execute("ROLLBACK");
            co_return Fail("creating the tables failed: " + created.error().message);
        }
        // Read again instead of assuming 3: another instance may have made the tables while this
        // one waited for the lock, and then the INSERT added no row.
        version = co_await conn.Query("SELECT max(version) FROM vesk_schema");
        if (!version) co_return std::unexpected(version.error());
    }
    int found = std::stoi(version->rows.at(0).at(0).value_or("0"));
    // Each step under the creation's lock and made of statements that may run twice, so
    // instances upgrading at once do not fail.
    for (auto [from, script, table] :
         {std::tuple{1, kUpgradeTo2, std::string(kChallengesTable)},
          std::tuple{2, kUpgradeTo3, std::string(kOrdersTable) + std::string(kImportedColumn)}}) {
        // The steps chain through `found`: tables of version 1 run the first step, which sets 2,
        // and so match the second; those of version 2 run only the second; those of version 3
        // match neither.
        if (found != from) continue;
        if (auto upgraded = co_await conn.Execute(fmt::format(fmt::runtime(script), table));
            !upgraded) {
            (void)co_await conn.Execute("ROLLBACK");
            co_return Fail("upgrading the tables failed: " + upgraded.error().message);
        }
        // Counted here without asking the database. If another instance went from 1 to 3
        // meanwhile, the `version <` conditions keep its number and our remaining steps change
        // nothing.
        found = from + 1;
    }
    if (found > kSchemaVersion) {
        co_return Fail(
            fmt::format("the database's tables are of version {}, newer than this vesk knows ({}): "
                        "upgrade vesk",
                        found, kSchemaVersion));
    }
    co_return Result<void>{};
}

Cluster::Cluster(Options options, certificates::CertificatesCachePtr store)
    : options_(std::move(options)), store_(std::move(store)) {
    // A timer that does not run out by itself: the write loop waits on it, and cancelling it is
    // the signal to look again.
    wake_.expires_at(asio::steady_timer::time_point::max());
}

// Callable from any thread. Entries pushed before `owner` is set simply wait for the write loop's
// first round. Holding the lock while posting keeps ~Cluster, which clears `owner` under it, from
// tearing down io_ in between.
void Cluster::Outbox::push(Entry entry) {
    std::lock_guard held(lock);
    entries.push_back(std::move(entry));
    // Posted rather than cancelled here, because the timer belongs to the thread that runs io_.
    if (owner) asio::post(owner->io_, [c = owner] { c->wake_.cancel(); });
}

Cluster::~Cluster() {
    {
        // First cut off the pushers, then stop the loop and join its thread, and only then drop
        // the connections that the thread's coroutines used. Entries still waiting are not
        // written; a caller who wants them stored calls Flush before.
        std::lock_guard lock(outbox_->lock);
        outbox_->owner = nullptr;
    }
    io_.stop();
    if (thread_.joinable()) thread_.join();
    listener_.reset();
    writer_.reset();
}

// Fails only when the first connection failed for a reason other than no answer; an unreachable
// database means starting from the local files. `store` goes in as the local cache and may come
// out as another object, so the caller should hand it on only after this returns.
Result<std::unique_ptr<Cluster>> Cluster::Start(Options options,
                                                certificates::CertificatesCachePtr& store) {
    std::unique_ptr<Cluster> c(new Cluster(std::move(options), store));
    if (c->options_.budget) {
        // Written with the records, in order; kept while the database is away, and all of this
        // instance's written again once it is back.
        std::weak_ptr<Outbox> outbox = c->outbox_;
        c->options_.budget->Share([outbox](const SharedOrder& order) {
            if (auto box = outbox.lock()) box->push({.order = order});
        });
    }
    // Runs on the calling thread, before the thread for io_ exists, so the first reading and the
    // possible replacement of store_ have no one to race with.
    Result<void> first = net::RunToCompletion(c->io_, c->connect(true));
    if (!first) {
        if (first.error().kind != Error::Kind::NoAnswer) {
            return Fail("VESK_STATE_DATABASE: " + first.error().message);
        }
        log::Warning(
            "State database (VESK_STATE_DATABASE) not reached: {}; starting from the local files "
            "and trying again",
            first.error().message);
    }
    // The fallback may have been replaced by the cluster's; only now do others get the store.
    store = c->store_;
    // Weak, like the budget's: the store is shared and may live longer than the cluster, and its
    // observer then does nothing.
    std::weak_ptr<Outbox> outbox = c->outbox_;
    store->SetAddedObserver([outbox](const certificates::CertificateRecord& record) {
        if (auto box = outbox.lock()) box->push({.record = record});
    });
    {
        std::lock_guard lock(c->outbox_->lock);
        c->outbox_->owner = c.get();
    }
    // Spawned before the thread starts, since run returns at once when there is no work. A failed
    // first attempt was logged above, so supervise is told not to log it again.
    asio::co_spawn(c->io_, c->supervise(!first), asio::detached);
    c->thread_ = std::thread([self = c.get()] { self->io_.run(); });
    return c;
}

// Starts over with three new connections and brings database and memory in line; on any failure it
// returns with connected_ still false, and supervise tries again later. Only with `atStart` may
// the fallback be replaced and the account be shared.
asio::awaitable<Result<void>> Cluster::connect(bool atStart) {
    connected_.store(false, std::memory_order_release);
    listener_.reset();
    writer_.reset();
    marks_.reset();
    marksLost_ = false;
    // Marks are locks of a database session and end with it. If one was taken in generation 4 and
    // the connection was then replaced, its release still carries 4, no longer matches 5, and is
    // skipped, so it cannot undo a mark taken since.
    ++generation_;
    auto executor = co_await asio::this_coro::executor;
    // Three sessions, because the listener sits waiting for notifications and the advisory locks
    // of the marks must live on a session of their own.
    for (auto* slot : {&listener_, &writer_, &marks_}) {
        auto opened =
            co_await Connection::Open(executor, options_.conninfo, options_.connectWithin);
        if (!opened) {
            // Start goes on without the database only for NoAnswer. Any other failure to open,
            // being an answer, stops the start.
            Error::Kind kind = opened.error().failure == OpenFailure::Unreachable
                                   ? Error::Kind::NoAnswer
                                   : Error::Kind::Other;
            co_return std::unexpected(Error(kind, opened.error().message));
        }
        *slot = std::move(*opened);
    }
    if (auto schema = co_await EnsureSchema(*writer_); !schema) co_return schema;
    // Listening before reading: a record stored between the two is heard of, not missed.
    if (auto listening = co_await listener_->Execute(
            "LISTEN vesk_certificates; LISTEN vesk_ticket_keys; LISTEN vesk_orders");
        !listening) {
        co_return listening;
    }
    // Before the reading, so that an empty database first gets the local records, and readAll then
    // sees whatever the instances together put there.
    if (auto imported = co_await importIfEmpty(); !imported) co_return imported;
    if (auto read = co_await readAll(atStart); !read) co_return read;
    if (atStart && !options_.accountFile.empty()) {
        if (auto shared = co_await shareAccount(); !shared) co_return shared;
    }
    // Records this instance stored while the database was away; stale ones change nothing.
    {
        // The snapshot below holds every record waiting there, and the marks of an earlier
        // connection went with it.
        std::lock_guard lock(outbox_->lock);
        outbox_->entries.clear();
    }
    for (const auto& [domain, record] : *store_->Snapshot()) {
        if (auto written = co_await write(*record, false); !written) co_return written;
    }
    if (options_.budget) {
        if (auto shared = co_await shareOrders(); !shared) co_return shared;
    }
    // Allows one warning about refused orders for each outage.
    refusalLogged_ = false;
    // Set last: takeMark and challengeQuery refuse until this is true, so they do not get between
    // the steps above.
    connected_.store(true, std::memory_order_release);
    co_return Result<void>{};
}

// Rotates the shared keys if they are due, then installs the stored pair if it changed. It uses
// marks_, so the caller must hold lockMarks across it.
asio::awaitable<Result<void>> Cluster::syncTicketKeys() {
    // The label given to Seal has to be the one given to Open below. Without a sealer the bytes
    // are still encoded, as the column is text.
    auto encode = [&](const std::string& key) {
        return options_.sealer ? options_.sealer->Seal(key, "ticket keys") : pki::EncodeBase64(key);
    };
    auto decode = [&](const std::string& text) -> Result<std::string> {
        // An empty text is a valid previous key: it is what the first insert stores. An empty
        // current key is turned down further on.
        if (text.empty()) return std::string();
        Result<std::string> key =
            Sealer::IsSealed(text)
                ? (options_.sealer ? options_.sealer->Open(text, "ticket keys")
                                   : Fail("sealed, and VESK_STATE_KEY_FILE is not set"))
                : pki::DecodeBase64(text);
        if (key && key->size() != kTicketKeySize) return Fail("not a key");
        return key;
    };
    // Made on each check, although the statement below uses it only when a rotation is due: only
    // the database can tell.
    std::string fresh(kTicketKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()),
                   static_cast<int>(fresh.size())) != 1) {
        co_return Fail("no random bytes for a ticket key");
    }
    // The row lock makes the due check and the rotation one step: one instance rotates.
    std::vector<Field> params;
    params.emplace_back(encode(fresh));
    // Cast to an interval by the statement: a count of 3600 is sent as "3600 seconds".
    params.emplace_back(std::to_string(options_.ticketKeyPeriod.count()) + " seconds");
    OPENSSL_cleanse(fresh.data(), fresh.size());
    // With A stored and due, the row becomes current B, previous A, so tickets under A can still
    // be opened for one more period. A second instance arriving at the same moment waits for the
    // row, tests the new rotate_at, finds it ahead and changes nothing; its own fresh key is
    // dropped.
    auto rotated = co_await marks_->Query(R"sql(
WITH up AS (
    INSERT INTO vesk_ticket_keys AS t (id, current_key, previous_key, rotate_at)
    VALUES (1, $1, '', now() + $2::interval)
    ON CONFLICT (id) DO UPDATE SET previous_key = t.current_key,
        current_key = EXCLUDED.current_key, rotate_at = EXCLUDED.rotate_at
    WHERE t.rotate_at <= now()
    RETURNING 1)
SELECT pg_notify('vesk_ticket_keys', '') FROM up
)sql",
                                          std::move(params));
    if (!rotated) co_return std::unexpected(rotated.error());
    // Read whether or not this instance rotated: the pair may be one that another wrote.
    auto rows = co_await marks_->Query(
        "SELECT current_key, previous_key FROM vesk_ticket_keys WHERE id = 1");
    if (!rows) co_return std::unexpected(rows.error());
    if (rows->rows.empty()) co_return Result<void>{};
    // Compared as stored, so an unchanged pair is neither decoded nor installed again.
    const std::string both = field(rows->rows[0][0]) + "/" + field(rows->rows[0][1]);
    if (both == installedTicketKeys_) co_return Result<void>{};
    auto current = decode(field(rows->rows[0][0]));
    auto previous = decode(field(rows->rows[0][1]));
    if (!current || current->empty() || !previous) {
        log::Error("Session ticket keys of the state database do not decode: {}",
                   !current    ? current.error().message
                   : !previous ? previous.error().message
                               : "none stored");
        // Remembered although unusable, so that one bad pair is logged once and not at every
        // check. Returning success keeps the connections up: an error would end the ticket loop
        // and with it the other two.
        installedTicketKeys_ = both;
        co_return Result<void>{};
    }
    options_.installTicketKeys(*current, *previous);
    OPENSSL_cleanse(current->data(), current->size());
    OPENSSL_cleanse(previous->data(), previous->size());
    installedTicketKeys_ = both;
    co_return Result<void>{};
}

// Checks every ticketCheckEvery, or sooner when the listen loop cancels the timer on a
// notification.
asio::awaitable<Result<void>> Cluster::ticketLoop() {
    if (!options_.installTicketKeys) {
        // Nothing to share: wait for the others to end.
        boost::system::error_code ec;
        // Returning here would end the whole group in supervise, so the loop waits until the group
        // cancels it.
        asio::steady_timer never(io_, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return Fail("stopped");
    }
    for (;;) {
        co_await lockMarks();
        auto synced = co_await syncTicketKeys();
        unlockMarks();
        if (!synced) co_return synced;
        ticketCheck_.expires_after(options_.ticketCheckEvery);
        boost::system::error_code ec;
        co_await ticketCheck_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The wait ends alike for a passed interval, a notification and the group's end; only the
        // cancellation state tells the last one apart.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return Fail("stopped");
    }
}

// Waits until the entries queued before this call are written, at most `within`. It blocks its
// thread, so it must not be called on the one that runs io_: the write loop could not reach the
// entry.
void Cluster::Flush(std::chrono::milliseconds within) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> flushed = done->get_future();
    // The promise is shared because the entry may be handled after the wait was given up. If the
    // database is away, or a reconnect clears the outbox, the call simply lasts the full `within`.
    outbox_->push({.flushed = [done] { done->set_value(); }});
    flushed.wait_for(within);
}

// Fills an empty table from the local store. Two instances may both find it empty; kUpsert then
// keeps, for each name, the record that falls due later.
asio::awaitable<Result<void>> Cluster::importIfEmpty() {
    auto count = co_await writer_->Query("SELECT count(*) FROM vesk_certificates");
    if (!count) co_return std::unexpected(count.error());
    if (field(count->rows.at(0).at(0)) != "0") co_return Result<void>{};
    auto version = store_->Snapshot();
    // The fallback goes in under its own empty name. It is not part of the snapshot, so the count
    // logged below leaves it out.
    if (auto written = co_await write(*store_->FallbackCertificate, true); !written) {
        co_return written;
    }
    for (const auto& [domain, record] : *version) {
        if (auto written = co_await write(*record, false); !written) co_return written;
    }
    log::Info("State database was empty: {} certificates imported from the local files",
              version->size());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Cluster::shareOrders() {
    // The first instance with a budget hands its file's counts to the cluster, once: the flag
    // and the rows go in one transaction, which the others' wait for.
    if (auto begun = co_await writer_->Execute("BEGIN"); !begun) co_return begun;
    // In a coroutine of its own, so that each failure inside comes out at one place, where the
    // transaction is rolled back.
    auto imported = co_await [&]() -> asio::awaitable<Result<size_t>> {
        // The update locks the row: a second instance waits for our commit, then finds the flag
        // set, gets no row and imports nothing. If we roll back instead, it claims the import
        // itself.
        auto claimed = co_await writer_->Query(
            "UPDATE vesk_schema SET orders_imported = true WHERE NOT orders_imported RETURNING 1");
        if (!claimed) co_return std::unexpected(claimed.error());
        if (claimed->rows.empty()) co_return 0;
        const auto counts = options_.budget->Export();
        for (const SharedOrder& o : counts) {
            if (auto written = co_await writeOrder(o); !written) {
                co_return std::unexpected(written.error());
            }
        }
        co_return counts.size();
    }();
    if (!imported) {
        (void)co_await writer_->Execute("ROLLBACK");
        co_return std::unexpected(imported.error());
    }
    // Needed even when nothing was imported, to end the transaction and release the row for the
    // next instance.
    if (auto committed = co_await writer_->Execute("COMMIT"); !committed) co_return committed;
    if (*imported > 0) {
        log::Info("State database had no ACME order counts: {} imported from the local files",
                  *imported);
    }
    // What this instance admitted or ended while the database was away.
    for (const SharedOrder& o : options_.budget->Own()) {
        if (auto written = co_await writeOrder(o); !written) co_return written;
    }
    auto rows = co_await writer_->Query(fmt::format("SELECT {} FROM vesk_orders", kOrderColumns));
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<SharedOrder> orders;
    for (const Row& row : rows->rows) orders.push_back(orderOf(row));
    options_.budget->Adopt(orders);
    co_return Result<void>{};
}

// An upsert that changed nothing returns no row; that is no error, just an order the database
// already has in that state or a later one.
asio::awaitable<Result<void>> Cluster::writeOrder(const SharedOrder& order) {
    auto done = co_await writer_->Query(kOrderUpsert, orderParams(order));
    if (!done) co_return std::unexpected(done.error());
    co_return Result<void>{};
}

// Called from the listen loop, hence the listener's connection. A row swept in the meantime gives
// no rows, and the budget is left as it is.
asio::awaitable<Result<void>> Cluster::readOrder(const std::string& id) {
    auto rows = co_await listener_->Query(
        fmt::format("SELECT {} FROM vesk_orders WHERE id = $1", kOrderColumns),
        std::vector<Field>(1, id));
    if (!rows) co_return std::unexpected(rows.error());
    for (const Row& row : rows->rows) options_.budget->Take(orderOf(row));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Cluster::shareAccount() {
    // Held across a registration, so instances starting at once register one account.
    static constexpr std::string_view kAccountLock = "SELECT pg_advisory_lock(1986359660)";
    // A lock of the session, not of a transaction: it stays until unlocked or until the writer's
    // connection closes. An instance starting second waits here and then finds the row.
    if (auto locked = co_await writer_->Query(kAccountLock); !locked) {
        co_return std::unexpected(locked.error());
    }
    // Wrapped so that every way out, failures included, passes the unlock below.
    auto done = co_await [&]() -> asio::awaitable<Result<void>> {
        auto rows = co_await writer_->Query("SELECT data FROM vesk_account WHERE id = 1");
        if (!rows) co_return std::unexpected(rows.error());
        if (!rows->rows.empty()) {
            std::string data = field(rows->rows[0][0]);
            if (Sealer::IsSealed(data)) {
                auto opened = options_.sealer
                                  ? options_.sealer->Open(data, "account")
                                  : Fail("it is sealed and VESK_STATE_KEY_FILE is not set");
                if (!opened)
                    co_return Fail("the ACME account does not open: " + opened.error().message);
                data = std::move(*opened);
            }
            // The database's account wins: it replaces whatever the local file held.
            if (auto written = files::WriteFileAtomic(options_.accountFile, data); !written) {
                co_return Fail("writing the ACME account file: " + written.error().message);
            }
            log::Info("ACME account taken from the state database");
            co_return Result<void>{};
        }
        // Relies on makeAccount leaving the account in accountFile, which is read right after and
        // stored.
        if (auto made = options_.makeAccount(); !made) co_return made;
        auto data = files::ReadFile(options_.accountFile);
        if (!data) co_return Fail("reading the ACME account file: " + data.error().message);
        std::string stored = options_.sealer ? options_.sealer->Seal(*data, "account") : *data;
        auto inserted = co_await writer_->Query(
            "INSERT INTO vesk_account (id, data) VALUES (1, $1) ON CONFLICT (id) DO NOTHING",
            std::vector<Field>(1, std::move(stored)));
        if (!inserted) co_return std::unexpected(inserted.error());
        log::Info("ACME account stored in the state database");
        co_return Result<void>{};
    }();
    // Unlocked before either result is looked at, since writer_ stays open and would keep the
    // others waiting.
    auto unlocked = co_await writer_->Query("SELECT pg_advisory_unlock(1986359660)");
    if (!done) co_return done;
    if (!unlocked) co_return std::unexpected(unlocked.error());
    co_return Result<void>{};
}

// Stores one record, or takes over the stored one if that falls due no earlier. With a stored
// certificate due in 90 days and ours in 60, the upsert returns no row, and readOne brings the
// stored one into the local store.
asio::awaitable<Result<void>> Cluster::write(const CertificateWrapper& record, bool fallback) {
    auto notAfter = record.NotAfter.Format();
    if (!notAfter) {
        log::Error("Certificate for {} not stored in the state database: {}",
                   log::Quote(record.Domain), notAfter.error().message);
        // Success, although nothing was stored: an error would end the connection, and the same
        // record would fail again after each reconnect.
        co_return Result<void>{};
    }
    const std::string name(fallback ? kFallbackName : std::string_view(record.Domain));
    // Sealed under the row's name, the value take passes to Open; a key moved to a row of another
    // name would be opened under the wrong one.
    std::string key = options_.sealer ? options_.sealer->Seal(record.PrivateKeyEncoded, name)
                                      : record.PrivateKeyEncoded;
    std::vector<Field> params;
    // The order of kUpsert's $1 to $7.
    for (const std::string* p : std::initializer_list<const std::string*>{
             &name, &record.Domain, &*notAfter, &key, &record.Certificate,
             &record.IssuerCertificate, &record.CertificateUrl}) {
        params.emplace_back(*p);
    }
    auto done = co_await writer_->Query(kUpsert, std::move(params));
    if (!done) co_return std::unexpected(done.error());
    // Refused as older than the stored one: that one, newer, replaces ours here too.
    if (done->rows.empty() && !fallback) co_return co_await readOne(*writer_, name);
    co_return Result<void>{};
}

// Decodes rows into the local store. A row that does not decode is logged and passed over, so one
// bad record does not keep the others out.
void Cluster::take(std::vector<Row> rows, bool atStart) {
    for (Row& row : rows) {
        const std::string name = field(row.at(0));
        CertificateWrapper w;
        w.Domain = field(row.at(1));
        auto notAfter = certificates::ZonedTime::Parse(field(row.at(2)));
        std::string key = field(row.at(3));
        // A key that is not sealed is used as it stands, so rows written without a key file can
        // still be read once one is set.
        Result<std::string> opened = key;
        if (Sealer::IsSealed(key)) {
            opened = options_.sealer ? options_.sealer->Open(key, name)
                                     : Fail("its key is sealed and VESK_STATE_KEY_FILE is not set");
        }
        if (!notAfter || !opened) {
            log::Error("Certificate record {} of the state database does not decode: {}",
                       log::Quote(name),
                       !notAfter ? notAfter.error().message : opened.error().message);
            continue;
        }
        w.NotAfter = *notAfter;
        w.PrivateKeyEncoded = std::move(*opened);
        w.Certificate = field(row.at(4));
        w.IssuerCertificate = field(row.at(5));
        w.CertificateUrl = field(row.at(6));
        w.initTlsCertificate();
        if (name == kFallbackName) {
            // The fallback is fixed for a run; at start the cluster's one replaces the file's.
            const auto& local = *store_->FallbackCertificate;
            // Replacing means a new cache object around the old records, which works only at
            // start: later, others hold the store that Start handed out.
            if (atStart &&
                (local.Certificate != w.Certificate || !local.NotAfter.Identical(w.NotAfter))) {
                store_ = std::make_shared<certificates::CertificatesCache>(
                    std::make_shared<const CertificateWrapper>(std::move(w)), *store_->Snapshot());
                store_->FlushToDisk(options_.certsFile);
            }
            // The fallback must not reach the store of named records, whether or not it was
            // replaced.
            continue;
        }
        store_->AddCertIfNewer(std::move(w), options_.certsFile);
    }
}

asio::awaitable<Result<void>> Cluster::readAll(bool atStart) {
    auto rows =
        co_await listener_->Query(fmt::format("SELECT {} FROM vesk_certificates", kColumns));
    if (!rows) co_return std::unexpected(rows.error());
    take(std::move(rows->rows), atStart);
    co_return Result<void>{};
}

// The connection is the caller's choice: the listen loop, the writes and the marks each pass their
// own, so their queries do not mix on one. A name without a row changes nothing and is no failure.
asio::awaitable<Result<void>> Cluster::readOne(Connection& conn, const std::string& name) {
    auto rows = co_await conn.Query(
        fmt::format("SELECT {} FROM vesk_certificates WHERE name = $1", kColumns),
        std::vector<Field>(1, name));
    if (!rows) co_return std::unexpected(rows.error());
    take(std::move(rows->rows), false);
    co_return Result<void>{};
}

// Reads again what other instances report. The payload carries only the row's name or id, so the
// content always comes from the table.
asio::awaitable<Result<void>> Cluster::listenLoop() {
    const int own = writer_->BackendPid();
    for (;;) {
        auto heard = co_await listener_->NextNotifications();
        if (!heard) co_return std::unexpected(heard.error());
        for (const Notification& n : *heard) {
            // Tested before the sender, because ticket keys are rotated over marks_ and not
            // writer_. Hearing of our own rotation costs at most an early check, which finds the
            // pair already installed.
            if (n.channel == "vesk_ticket_keys") {
                ticketCheck_.cancel();  // another instance rotated them: take them now
                continue;
            }
            // Records and orders sent by our writer came from this instance's memory; reading them
            // back would gain nothing.
            if (n.backendPid == own) continue;
            if (n.channel == "vesk_orders") {
                if (!options_.budget) continue;
                if (auto read = co_await readOrder(n.payload); !read) co_return read;
                continue;
            }
            if (n.channel != kChannel) continue;
            if (auto read = co_await readOne(*listener_, n.payload); !read) co_return read;
        }
    }
}

// Writes the outbox in the order it was filled. Returning an error drops the rest of the batch;
// connect then writes records from the store and orders from the budget anew.
asio::awaitable<Result<void>> Cluster::writeLoop() {
    for (;;) {
        std::vector<Outbox::Entry> entries;
        {
            std::lock_guard lock(outbox_->lock);
            // Swapped out under the lock, so threads that push do not wait for the database.
            entries.swap(outbox_->entries);
        }
        // No push is missed between the swap and the wait: its cancel is posted to this same
        // thread and can run only once the coroutine is suspended in the wait.
        if (entries.empty()) {
            boost::system::error_code ec;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return Fail("stopped");
            wake_.expires_at(asio::steady_timer::time_point::max());
            // Set by takeMark and challengeQuery. Returning ends the group in supervise, which
            // then replaces all three connections.
            if (marksLost_) co_return Fail("the marks' connection was lost");
            continue;
        }
        for (const Outbox::Entry& e : entries) {
            if (e.record) {
                if (auto written = co_await write(*e.record, false); !written) {
                    // Written again, with every other record, once the database is back.
                    co_return written;
                }
            }
            if (e.order) {
                if (auto written = co_await writeOrder(*e.order); !written) co_return written;
            }
            // Called only after every entry ahead of it was written, which is what Flush waits
            // for.
            if (e.flushed) e.flushed();
            // A release takes its turn behind earlier entries, so a certificate pushed before it
            // is in the database when the next instance gets the mark.
            if (!e.release.empty() && e.generation == generation_) {
                co_await lockMarks();
                auto released =
                    co_await marks_->Query("SELECT pg_advisory_unlock(hashtextextended($1, 0))",
                                           std::vector<Field>(1, e.release));
                unlockMarks();
                if (!released) co_return std::unexpected(released.error());
            }
        }
    }
}

// Keeps marks_ to one coroutine at a time. A plain flag is enough because all callers run on the
// one thread of io_. The test is repeated after each wake, as another coroutine may have taken the
// turn before this one resumed.
asio::awaitable<void> Cluster::lockMarks() {
    while (marksBusy_) {
        auto turn =
            std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
        marksWaiters_.push_back(turn);
        boost::system::error_code ec;
        co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    marksBusy_ = true;
}

// Wakes only the longest waiting. Its coroutine holds the timer too, so erasing it here does not
// destroy it under the wait.
void Cluster::unlockMarks() {
    marksBusy_ = false;
    if (!marksWaiters_.empty()) {
        marksWaiters_.front()->cancel();
        marksWaiters_.erase(marksWaiters_.begin());
    }
}

// Returns the generation the mark was taken in, or 0 for none. The lock belongs to the session, so
// it shuts out other instances but not a second call from this one, and each success needs its own
// release. Must run on io_.
asio::awaitable<uint64_t> Cluster::takeMark(std::string name) {
    if (!Connected() || !marks_) {
        if (!refusalLogged_) {
            log::Warning("State database unreachable: no certificate order for {} until it is back",
                         name);
            refusalLogged_ = true;
        }
        co_return 0;
    }
    co_await lockMarks();
    // The try form answers at once: a mark held elsewhere gives "f" and so 0, without waiting.
    auto taken = co_await marks_->Query("SELECT pg_try_advisory_lock(hashtextextended($1, 0))",
                                        std::vector<Field>(1, name));
    bool mine = taken && field(taken->rows.at(0).at(0)) == "t";
    if (mine) {
        // What another instance stored just before it let the mark go.
        auto read = co_await readOne(*marks_, name);
        // Without this reading the caller might order a certificate that is already there, so a
        // failed one gives the mark up; the lock itself ends when the connections are replaced.
        mine = read.has_value();
        if (!read) taken = std::unexpected(read.error());
    }
    unlockMarks();
    if (!taken) {
        // The marks went with their connection: the write loop ends, and all reconnect.
        marksLost_ = true;
        wake_.cancel();
    }
    co_return mine ? generation_ : 0;
}

// May be awaited on any executor; the work itself runs on io_. An empty function means the mark
// was not taken. Otherwise the caller must call the returned one when done, since nothing else
// frees the mark while the connection lasts.
asio::awaitable<std::function<void()>> Cluster::TakeMark(std::string name) {
    const uint64_t generation = co_await asio::co_spawn(io_, takeMark(name), asio::use_awaitable);
    if (generation == 0) co_return nullptr;
    // Not a direct pointer: a handshake's frame may be destroyed after the cluster.
    std::weak_ptr<Outbox> outbox = outbox_;
    co_return [outbox, name = std::move(name), generation] {
        if (auto box = outbox.lock()) box->push({.release = name, .generation = generation});
    };
}

// The way of all challenge queries to the database; firstOf runs it on io_, where lockMarks may be
// used.
asio::awaitable<Result<Rows>> Cluster::challengeQuery(std::string_view sql,
                                                      std::vector<Field> params) {
    if (!Connected() || !marks_) co_return Fail("the state database is not reached");
    co_await lockMarks();
    auto done = co_await marks_->Query(sql, std::move(params));
    unlockMarks();
    // A query that the database merely refused leaves the connection usable, so only a broken one
    // brings on the reconnect.
    if (!done && marks_->Broken()) {
        // As for a mark: the write loop ends, and all reconnect.
        marksLost_ = true;
        wake_.cancel();
    }
    co_return done;
}

asio::awaitable<Result<void>> Cluster::PublishChallenge(std::string domain, std::string token,
                                                        std::string keyAuth) {
    std::vector<Field> params;
    // The SQL takes the token as $1 and the domain as $2, the reverse of this function's
    // arguments.
    for (std::string* p : {&token, &domain, &keyAuth}) params.emplace_back(std::move(*p));
    params.emplace_back(std::string(kChallengeAge));
    // One statement both sweeps old rows and stores the new one; publishing the same pair again
    // replaces its text and starts its age anew. After a timeout the query may still finish and
    // leave a row, which then goes by age.
    auto stored = co_await firstOf(io_,
                                   challengeQuery(R"sql(
WITH swept AS (DELETE FROM vesk_challenges WHERE created_at < now() - $4::interval)
INSERT INTO vesk_challenges (token, domain, key_authorization) VALUES ($1, $2, $3)
ON CONFLICT (token, domain) DO UPDATE
    SET key_authorization = EXCLUDED.key_authorization, created_at = now()
)sql",
                                                  std::move(params)),
                                   kChallengeWithin, silent());
    if (!stored) co_return std::unexpected(stored.error());
    co_return Result<void>{};
}

// The result is dropped: a row that could not be deleted is ignored by findChallenges once it is
// too old.
asio::awaitable<void> Cluster::WithdrawChallenge(std::string domain, std::string token) {
    std::vector<Field> params;
    params.emplace_back(std::move(token));
    params.emplace_back(std::move(domain));
    (void)co_await firstOf(
        io_,
        challengeQuery("DELETE FROM vesk_challenges WHERE token = $1 AND domain = $2",
                       std::move(params)),
        kChallengeWithin, silent());
}

asio::awaitable<std::vector<Cluster::Challenge>> Cluster::findChallenges(std::string token) {
    std::vector<Field> params;
    params.emplace_back(std::move(token));
    params.emplace_back(std::string(kChallengeAge));
    // Age is measured by the database's clock on both sides, so the instances' own clocks do not
    // matter. A failed query gives an empty list, the same as an unknown token.
    auto rows = co_await challengeQuery(
        "SELECT domain, key_authorization FROM vesk_challenges "
        "WHERE token = $1 AND created_at > now() - $2::interval",
        std::move(params));
    std::vector<Challenge> found;
    if (rows) {
        for (Row& row : rows->rows) found.push_back({field(row.at(0)), field(row.at(1))});
    }
    co_return found;
}

// The caller sets the limit here, unlike for publishing; past it the answer is an empty list.
asio::awaitable<std::vector<Cluster::Challenge>> Cluster::FindChallenges(
    std::string token, std::chrono::milliseconds within) {
    return firstOf(io_, findChallenges(std::move(token)), within, std::vector<Challenge>{});
}

// Alternates between connecting and running the three loops. `lostLogged` holds the log to one
// warning for each outage, however many attempts it takes.
asio::awaitable<void> Cluster::supervise(bool lostLogged) {
    asio::steady_timer pause(io_);
    for (;;) {
        if (!Connected()) {
            auto reached = co_await connect(false);
            if (!reached) {
                if (!lostLogged) {
                    log::Warning("State database unreachable: {}; serving from memory",
                                 reached.error().message);
                    lostLogged = true;
                }
                pause.expires_after(options_.retryEvery);
                boost::system::error_code ec;
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            if (lostLogged) log::Info("State database reached again");
            lostLogged = false;
        }
        // The first loop to return cancels the others, and the group completes only when all three
        // have ended, so connect does not replace a connection that a loop still uses.
        auto ended = co_await (listenLoop() || writeLoop() || ticketLoop());
        connected_.store(false, std::memory_order_release);
        // The three alternatives have one type and differ only in which loop ended first, so one
        // visitor fetches the reason from whichever is set.
        const Result<void>& why =
            std::visit([](const Result<void>& r) -> const Result<void>& { return r; }, ended);
        log::Warning("State database connection lost: {}; serving from memory",
                     why ? std::string("closed") : why.error().message);
        // The warning above already tells of this outage; failed attempts stay silent until the
        // database is reached again.
        lostLogged = true;
    }
}

}  // namespace vesk::state
