#pragma once

// The order budget: how many orders the account may place and how many certificates a
// registered domain may get, kept below the authority's limits so that anonymous handshakes
// cannot spend them for everyone (they are shared by every site and cannot be reset). Renewals
// go before new names: a new name may use only part of each budget, a renewal all of it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/error/error.hpp"

namespace vesk::acme {

// Defaults below Let's Encrypt's published limits (300 new orders per account per 3 hours, 50
// new certificates per registered domain per week).
struct BudgetSettings {
    unsigned ordersPer3h = 250;     // VESK_ACME_ORDERS_PER_3H
    unsigned newCertsPerWeek = 40;  // VESK_ACME_NEW_CERTS_PER_WEEK
};

// The registered domain of a name (the public suffix and one label more), as the authority
// counts certificates. Immutable after construction; thread-safe.
class SuffixList {
public:
    // The rules of a list in the Public Suffix List format. No rules: the last two labels.
    static std::shared_ptr<const SuffixList> FromText(std::string_view text);
    // Debian's list (/usr/share/publicsuffix), read once; without it, the last two labels.
    static std::shared_ptr<const SuffixList> System();

    // For an ASCII host name; a name that is itself a public suffix is its own.
    std::string RegisteredDomain(std::string_view name) const;

private:
    std::unordered_set<std::string> rules_, wildcards_, exceptions_;
};

// Counts orders per account over a sliding 3 hours and new certificates per registered domain
// over a sliding week, in a file beside the account file (written whole and atomically, 0600,
// off the caller's thread whenever a count changes), so that a restart does not reset them.
// A name this account got a certificate for in the last 100 days counts as a renewal.
// Thread-safe; no call waits for the disk.
//
// In cluster mode the account is the cluster's, and so are the counts: every instance keeps
// all of them in memory, hands its own admissions and their ends to the cluster (Share) and
// takes the others' (Take, Adopt), so that admitting never waits for the database.
class OrderBudget : public std::enable_shared_from_this<OrderBudget> {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Clock = std::function<TimePoint()>;

    // Reads the counts from `path` (a missing file is no counts; a damaged one is logged and
    // replaced). `path` empty keeps the counts in memory only.
    static std::shared_ptr<OrderBudget> Load(BudgetSettings settings, std::string path,
                                             Clock now = std::chrono::system_clock::now,
                                             std::shared_ptr<const SuffixList> suffixes = {});

    // An admitted order: it counts from its admission, and its certificate is reserved in the
    // weekly count until Issued() records it or the grant ends without it.
    class Grant {
    public:
        Grant(Grant&& other) noexcept;
        Grant& operator=(Grant&&) = delete;
        ~Grant();
        void Issued();
        bool Renewal() const { return renewal_; }

    private:
        friend class OrderBudget;
        Grant(std::shared_ptr<OrderBudget> budget, std::vector<std::string> names,
              std::set<std::string> domains, bool renewal, std::string id);
        std::shared_ptr<OrderBudget> budget_;
        std::vector<std::string> names_;
        std::set<std::string> domains_;
        bool renewal_;
        std::string id_;  // its shared order's, once shared
    };

    // Admits an order for `names` (ASCII) or refuses it for the budget; a refusal logs a warning
    // with the counts, at most once a minute.
    Result<Grant> Admit(const std::vector<std::string>& names);

    // Writes the counts now, on the calling thread, if they changed since the last write.
    void Flush();

    // One admitted order as the instances of a cluster share it.
    struct SharedOrder {
        enum class Outcome : uint8_t { Pending, Issued, Failed };
        std::string id;  // unique in the cluster
        TimePoint at{};  // of the admission
        std::vector<std::string> names;
        std::vector<std::string> domains;  // the registered domains of the names
        bool renewal = false;
        Outcome outcome = Outcome::Pending;
        TimePoint issuedAt{};  // when Issued
    };
    using Recorder = std::function<void(const SharedOrder&)>;

    // From now on every admission, and the end of each, is handed to `record` (on the thread
    // that admits or ends it, with no lock of the budget held; it must not block).
    void Share(Recorder record);
    // Replaces the counts with the cluster's `orders`; this instance's own orders that they do
    // not hold yet, or hold at an earlier stage, stay as this instance knows them.
    void Adopt(const std::vector<SharedOrder>& orders);
    // Counts an order of the cluster, or moves one counted before to its end; counting one
    // again changes nothing.
    void Take(const SharedOrder& order);
    // The orders this instance admitted that it still counts, to write them again.
    std::vector<SharedOrder> Own() const;
    // The counts as orders, for the cluster that takes them over: the file counts times, not
    // orders, so each count becomes an order that counts only where the count did.
    std::vector<SharedOrder> Export() const;

    // How much of each limit is used now (renewals may use all of it): orders of the account in
    // the last 3 hours, and certificates of the busiest registered domain in the last week
    // (orders under way included). Never waits: while an admission holds the counts, the last
    // reading.
    struct Usage {
        unsigned orders = 0;
        unsigned ordersLimit = 0;
        unsigned domainCertificates = 0;
        unsigned domainCertificatesLimit = 0;
    };
    Usage Used();

    // The file beside an account file.
    static std::string PathBeside(const std::string& accountFile);

private:
    OrderBudget(BudgetSettings settings, std::string path, Clock now,
                std::shared_ptr<const SuffixList> suffixes);
    void prune(TimePoint now);   // under mutex_
    std::string encode() const;  // under mutex_
    void decode(std::string_view content);
    void changed();  // under mutex_: schedules a write
    void release(const Grant& grant, bool issued);

    // A shared order as counted here.
    struct Known {
        SharedOrder order;
        bool reserving = false;  // holds its place in reserved_
    };
    // Under mutex_: counts an order not counted before, and moves one to its end.
    void count(Known& known, TimePoint now);
    void settle(Known& known, SharedOrder::Outcome outcome, TimePoint issuedAt);
    bool own(const std::string& id) const { return id.starts_with(idPrefix_); }

    const BudgetSettings settings_;
    const std::string path_;
    const Clock now_;
    const std::shared_ptr<const SuffixList> suffixes_;

    mutable std::mutex mutex_;
    std::deque<TimePoint> orders_;                        // guarded by mutex_
    std::map<std::string, std::deque<TimePoint>> certs_;  // by registered domain; mutex_
    std::map<std::string, unsigned> reserved_;            // by registered domain; mutex_
    std::map<std::string, TimePoint> issued_;             // by name; guarded by mutex_
    std::map<std::string, Known> known_;                  // shared orders by id; mutex_
    Recorder record_;                                     // guarded by mutex_
    uint64_t nextId_ = 0;                                 // guarded by mutex_
    const std::string idPrefix_;                          // this instance's, in shared ids
    uint64_t version_ = 0;                                // guarded by mutex_
    bool writeQueued_ = false;                            // guarded by mutex_
    TimePoint lastWarning_{};                             // guarded by mutex_
    unsigned refusedSinceWarning_ = 0;                    // guarded by mutex_
    std::atomic<unsigned> lastOrders_{0};                 // the last reading of Used()
    std::atomic<unsigned> lastDomainCertificates_{0};

    std::mutex writeMutex_;  // one writer at a time; never taken under mutex_
    uint64_t written_ = 0;   // guarded by writeMutex_
};

}  // namespace vesk::acme
