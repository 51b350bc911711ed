#pragma once

// State shared by several instances of the server through PostgreSQL (cluster mode): the
// certificate records and the fallback, the account, its order counts, marks, challenges and
// ticket keys. Every instance keeps all records in memory, so that a
// handshake never waits for the database: records it stores are written to the database from a
// thread of the back-end's own, and records that other instances store reach it through
// LISTEN/NOTIFY. With no database configured, none of this runs and the local files are the
// whole state.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/acme/budget.hpp"
#include "internal/certificates/certificates.hpp"
#include "internal/error/error.hpp"
#include "internal/state/pg.hpp"
#include "internal/state/seal.hpp"

namespace vesk::state {

// The settings of cluster mode, read from the environment with the other VESK_* settings.
struct Settings {
    std::string database;  // VESK_STATE_DATABASE: a libpq connection string or URI
    std::string keyFile;   // VESK_STATE_KEY_FILE: 32 bytes that seal private keys

    bool Enabled() const { return !database.empty(); }
};
using Getenv = std::function<const char*(const char*)>;
Settings ReadSettings(const Getenv& getenv);

// The version of the tables this binary writes and reads.
inline constexpr int kSchemaVersion = 3;

// Creates the tables when they are not there (several instances may do so at once) and checks
// that their version is one this binary knows.
boost::asio::awaitable<Result<void>> EnsureSchema(Connection& conn);

// The certificate records of one instance kept in step with the database.
class Cluster {
public:
    struct Options {
        std::string conninfo;
        std::optional<Sealer> sealer;
        // The local snapshot that every record taken from the database is written to.
        std::string certsFile;
        std::chrono::milliseconds connectWithin = std::chrono::seconds(10);
        // The pause between attempts to reach the database again.
        std::chrono::milliseconds retryEvery = std::chrono::seconds(1);
        // The ACME account file. At start it is written from the cluster's account; when the
        // database holds none, `makeAccount` loads or registers the file, with the cluster's
        // lock held so that one instance registers, and its account becomes the cluster's.
        std::string accountFile;
        std::function<Result<void>()> makeAccount;
        // Installs the cluster's session ticket keys (the current one and the one before it,
        // empty when there is none; kTicketKeySize bytes each) whenever they change, on the
        // back-end's thread. Whichever instance finds the current key older than
        // `ticketKeyPeriod` replaces it. Empty: every instance keeps keys of its own.
        std::function<void(const std::string& current, const std::string& previous)>
            installTicketKeys;
        std::chrono::seconds ticketKeyPeriod = std::chrono::hours(24);
        // How often an instance looks whether the key is due; a rotation is announced at once.
        std::chrono::milliseconds ticketCheckEvery = std::chrono::minutes(1);
        // The order budget of the cluster's account: its counts become the cluster's (the
        // first instance's file imported once), every instance's admissions and their ends are
        // written, and the others' taken in as they come. Null: it counts alone.
        std::shared_ptr<acme::OrderBudget> budget;
    };
    static constexpr size_t kTicketKeySize = 80;

    // Reaches the database, creates its tables, imports `store`'s records when the database
    // holds none, then takes the database's records into `store` (whose fallback it may
    // replace with the cluster's one before anything else shares it) and starts following the
    // database. A database that cannot be reached is no failure: the instance starts on what
    // `store` holds, warns, and keeps trying. A refusal (password, rights, TLS, a schema newer
    // than this binary) is an error whose text names the setting. Blocks.
    static Result<std::unique_ptr<Cluster>> Start(Options options,
                                                  certificates::CertificatesCachePtr& store);
    // Stops following the database and closes its connections.
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Whether the instance is in step with the database now.
    bool Connected() const { return connected_.load(std::memory_order_acquire); }

    // Waits until what was stored and released before the call is written, at most `within`
    // (the database may be away). For a stop: nothing an instance obtained is left only in its
    // own files. Blocks; not from the back-end's thread.
    void Flush(std::chrono::milliseconds within);

    // The cluster-wide mark of a name, for the certificate choice on any event loop: a
    // session-level advisory lock on a connection of its own, so the database lets it go when
    // the instance dies. Once taken, the name's record in the database is in the store. Null
    // while another instance holds it or the database is away (logged once per outage). The
    // release waits for the records stored before it to be written.
    boost::asio::awaitable<std::function<void()>> TakeMark(std::string name);

    // The HTTP-01 challenges of the cluster, so that a validation may reach any instance.
    struct Challenge {
        std::string domain;
        std::string keyAuth;
    };
    // Stores the key authorisation of a challenge this instance presents, committed when it
    // completes; an error while the database is away or does not answer within a few seconds.
    boost::asio::awaitable<Result<void>> PublishChallenge(std::string domain, std::string token,
                                                          std::string keyAuth);
    // Removes it; when the database is away or does not answer within a few seconds, its age
    // lets it go.
    boost::asio::awaitable<void> WithdrawChallenge(std::string domain, std::string token);
    // The challenges with `token` that any instance presents; empty when there are none or the
    // database does not answer within `within`. Completes on the awaiting coroutine's executor
    // at the latest when `within` has passed.
    boost::asio::awaitable<std::vector<Challenge>> FindChallenges(std::string token,
                                                                  std::chrono::milliseconds within);

private:
    // The records that AddCert stored here, waiting to be written; shared with the store's
    // observer, which may outlive the cluster.
    struct Outbox {
        struct Entry {
            certificates::CertificateRecord record;  // to write, or null
            std::string release;                     // the mark to release after it
            uint64_t generation = 0;                 // of the connection that took the mark
            std::function<void()> flushed;           // called once the entries before are done
            std::optional<acme::OrderBudget::SharedOrder> order;  // to write, or none
        };
        std::mutex lock;
        std::vector<Entry> entries;  // guarded by lock
        Cluster* owner = nullptr;    // guarded by lock; null once the cluster is going
        void push(Entry entry);
    };

    Cluster(Options options, certificates::CertificatesCachePtr store);
    boost::asio::awaitable<Result<void>> connect(bool atStart);
    boost::asio::awaitable<Result<void>> importIfEmpty();
    boost::asio::awaitable<Result<void>> shareAccount();
    boost::asio::awaitable<Result<void>> shareOrders();
    boost::asio::awaitable<Result<void>> writeOrder(const acme::OrderBudget::SharedOrder& order);
    boost::asio::awaitable<Result<void>> readOrder(const std::string& id);
    boost::asio::awaitable<Result<void>> readAll(bool atStart);
    boost::asio::awaitable<Result<void>> readOne(Connection& conn, const std::string& name);
    boost::asio::awaitable<Result<void>> write(const certificates::CertificateWrapper& record,
                                               bool fallback);
    boost::asio::awaitable<Result<void>> listenLoop();
    boost::asio::awaitable<Result<void>> writeLoop();
    boost::asio::awaitable<Result<void>> ticketLoop();
    boost::asio::awaitable<Result<void>> syncTicketKeys();
    // Keeps the instance in step; an outage is logged once, and `warned` says it was already.
    boost::asio::awaitable<void> supervise(bool warned);
    // The generation of the connection holding the mark; 0 when not taken.
    boost::asio::awaitable<uint64_t> takeMark(std::string name);
    // A statement on the marks' connection, in its turn; fails at once while disconnected.
    boost::asio::awaitable<Result<Rows>> challengeQuery(std::string_view sql,
                                                        std::vector<Field> params);
    boost::asio::awaitable<std::vector<Challenge>> findChallenges(std::string token);
    boost::asio::awaitable<void> lockMarks();
    void unlockMarks();
    void take(std::vector<Row> rows, bool atStart);

    Options options_;
    certificates::CertificatesCachePtr store_;
    std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();

    boost::asio::io_context io_;
    boost::asio::steady_timer wake_{io_};
    // Listens for other instances' records and reads them; writes this instance's records.
    std::unique_ptr<Connection> listener_;
    std::unique_ptr<Connection> writer_;
    // Holds the marks; queries on it wait their turn.
    std::unique_ptr<Connection> marks_;
    uint64_t generation_ = 0;  // counts the connections made, so a mark outlives none
    bool marksBusy_ = false;
    bool marksLost_ = false;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> marksWaiters_;
    bool refusalLogged_ = false;  // an order refused for the outage under way
    boost::asio::steady_timer ticketCheck_{io_};
    std::string installedTicketKeys_;  // what was installed last, to install changes only
    std::atomic<bool> connected_{false};
    std::thread thread_;
};

}  // namespace vesk::state
