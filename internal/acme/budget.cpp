#include "internal/acme/budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/acme/internal.hpp"
#include "internal/files/files.hpp"
#include "internal/log/log.hpp"
#include "internal/metrics/metrics.hpp"

namespace vesk::acme {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kOrderWindow = 3h;
constexpr auto kCertWindow = std::chrono::days(7);
// Longer than a certificate lives (90 days), so that every renewal of ours is known as one.
constexpr auto kRenewalMemory = std::chrono::days(100);
constexpr auto kWarningInterval = 1min;
// Another instance's order still under way after this was cut short (the instance died): it
// holds its place no longer. Orders end within minutes.
constexpr auto kPendingLapse = 1h;

// What new names may use of a limit: a fifth stays for renewals.
unsigned newNameShare(unsigned limit) { return limit - limit / 5; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int64_t toSeconds(OrderBudget::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
OrderBudget::TimePoint fromSeconds(int64_t s) {
    return OrderBudget::TimePoint(std::chrono::seconds(s));
}

void insertSorted(std::deque<OrderBudget::TimePoint>& times, OrderBudget::TimePoint t) {
    times.insert(std::upper_bound(times.begin(), times.end(), t), t);
}

// How far an order has come: a later stage replaces an earlier one, never the other way.
int stage(OrderBudget::SharedOrder::Outcome outcome) {
    using Outcome = OrderBudget::SharedOrder::Outcome;
    return outcome == Outcome::Pending ? 0 : outcome == Outcome::Failed ? 1 : 2;
}

// Makes the ids of this process's orders unique in the cluster.
std::string randomPrefix() {
    std::random_device random;
    return fmt::format("{:08x}{:08x}-", random(), random());
}

}  // namespace

std::shared_ptr<const SuffixList> SuffixList::FromText(std::string_view text) {
    auto list = std::make_shared<SuffixList>();
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string rule;
        if (!(words >> rule) || rule.starts_with("//")) continue;
        rule = lower(rule);
        if (rule.starts_with("!")) {
            list->exceptions_.insert(rule.substr(1));
        } else if (rule.starts_with("*.")) {
            list->wildcards_.insert(rule.substr(2));
        } else {
            list->rules_.insert(rule);
        }
    }
    return list;
}

std::shared_ptr<const SuffixList> SuffixList::System() {
    static const std::shared_ptr<const SuffixList> list = [] {
        std::ifstream in("/usr/share/publicsuffix/public_suffix_list.dat", std::ios::binary);
        std::ostringstream content;
        if (in) content << in.rdbuf();
        return FromText(content.str());
    }();
    return list;
}

std::string SuffixList::RegisteredDomain(std::string_view name) const {
    std::string host = lower(name);
    while (host.ends_with('.')) host.pop_back();
    std::vector<size_t> starts{0};  // where each label begins
    for (size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '.') starts.push_back(i + 1);
    }
    const size_t n = starts.size();
    // The public suffix in labels: the longest rule that matches (an exception drops its first
    // label); no rule is the implicit "*", one label.
    size_t suffix = 1;
    for (size_t i = 0; i < n; ++i) {
        const std::string_view candidate = std::string_view(host).substr(starts[i]);
        const std::string parent =
            i + 1 < n ? std::string(std::string_view(host).substr(starts[i + 1])) : std::string();
        if (exceptions_.contains(std::string(candidate))) {
            suffix = n - i - 1;
            break;
        }
        if (rules_.contains(std::string(candidate)) ||
            (!parent.empty() && wildcards_.contains(parent))) {
            suffix = n - i;
            break;
        }
    }
    if (suffix >= n) return host;
    return host.substr(starts[n - suffix - 1]);
}

OrderBudget::OrderBudget(BudgetSettings settings, std::string path, Clock now,
                         std::shared_ptr<const SuffixList> suffixes)
    : settings_(settings),
      path_(std::move(path)),
      now_(std::move(now)),
      suffixes_(suffixes ? std::move(suffixes) : SuffixList::System()),
      idPrefix_(randomPrefix()) {}

std::shared_ptr<OrderBudget> OrderBudget::Load(BudgetSettings settings, std::string path, Clock now,
                                               std::shared_ptr<const SuffixList> suffixes) {
    std::shared_ptr<OrderBudget> budget(
        new OrderBudget(settings, std::move(path), std::move(now), std::move(suffixes)));
    if (budget->path_.empty()) return budget;
    std::ifstream in(budget->path_, std::ios::binary);
    if (!in) {
        if (errno != ENOENT) {
            log::Warning("Failed to read the ACME order counts from {}: {}", budget->path_,
                         std::strerror(errno));
        }
        return budget;
    }
    std::ostringstream content;
    content << in.rdbuf();
    budget->decode(content.str());
    return budget;
}

std::string OrderBudget::PathBeside(const std::string& accountFile) {
    return accountFile + ".budget.json";
}

void OrderBudget::decode(std::string_view content) {
    boost::system::error_code ec;
    json::value doc = json::parse(content, ec);
    auto times = [](const json::value* v, std::deque<TimePoint>& into) {
        if (v == nullptr || !v->is_array()) return false;
        for (const json::value& t : v->get_array()) {
            if (!t.is_int64()) return false;
            into.push_back(fromSeconds(t.get_int64()));
        }
        std::sort(into.begin(), into.end());
        return true;
    };
    bool ok = !ec && doc.is_object();
    if (ok) {
        const json::object& o = doc.get_object();
        ok = times(o.if_contains("orders"), orders_);
        const json::value* certs = o.if_contains("certificates");
        const json::value* issued = o.if_contains("issued");
        ok = ok && certs && certs->is_object() && issued && issued->is_object();
        if (ok) {
            for (const auto& [domain, list] : certs->get_object()) {
                ok = ok && times(&list, certs_[std::string(domain)]);
            }
            for (const auto& [name, t] : issued->get_object()) {
                ok = ok && t.is_int64();
                if (ok) issued_[std::string(name)] = fromSeconds(t.get_int64());
            }
        }
    }
    if (!ok) {
        orders_.clear();
        certs_.clear();
        issued_.clear();
        log::Warning(
            "Failed to read the ACME order counts from {}: not a counts file; starting "
            "from none",
            path_);
    }
}

std::string OrderBudget::encode() const {
    json::array orders;
    for (TimePoint t : orders_) orders.push_back(toSeconds(t));
    json::object certs;
    for (const auto& [domain, list] : certs_) {
        json::array a;
        for (TimePoint t : list) a.push_back(toSeconds(t));
        certs[domain] = std::move(a);
    }
    json::object issued;
    for (const auto& [name, t] : issued_) issued[name] = toSeconds(t);
    return json::serialize(json::object{{"orders", std::move(orders)},
                                        {"certificates", std::move(certs)},
                                        {"issued", std::move(issued)}});
}

void OrderBudget::prune(TimePoint now) {
    while (!orders_.empty() && orders_.front() <= now - kOrderWindow) orders_.pop_front();
    for (auto it = certs_.begin(); it != certs_.end();) {
        while (!it->second.empty() && it->second.front() <= now - kCertWindow) {
            it->second.pop_front();
        }
        it = it->second.empty() ? certs_.erase(it) : std::next(it);
    }
    std::erase_if(issued_, [&](const auto& entry) { return entry.second <= now - kRenewalMemory; });
    for (auto it = known_.begin(); it != known_.end();) {
        Known& k = it->second;
        if (k.reserving && !own(it->first) && k.order.at <= now - kPendingLapse) {
            settle(k, SharedOrder::Outcome::Failed, {});
        }
        const bool counts = k.order.outcome == SharedOrder::Outcome::Pending ||
                            std::max(k.order.at, k.order.issuedAt) > now - kCertWindow;
        it = counts ? std::next(it) : known_.erase(it);
    }
}

void OrderBudget::changed() {
    ++version_;
    if (path_.empty() || writeQueued_) return;
    writeQueued_ = true;
    asio::post(detail::WorkPool(), [self = shared_from_this()] { self->Flush(); });
}

void OrderBudget::Flush() {
    std::lock_guard write(writeMutex_);
    std::string content;
    uint64_t version;
    {
        std::lock_guard lock(mutex_);
        writeQueued_ = false;
        if (path_.empty() || version_ == written_) return;
        content = encode();
        version = version_;
    }
    if (auto r = files::WriteFileAtomic(path_, content); !r) {
        log::Error("Failed to write the ACME order counts to {}: {}", path_, r.error().message);
        return;
    }
    written_ = version;
}

Result<OrderBudget::Grant> OrderBudget::Admit(const std::vector<std::string>& names) {
    std::set<std::string> domains;
    for (const std::string& name : names) domains.insert(suffixes_->RegisteredDomain(name));

    std::unique_lock lock(mutex_);
    const TimePoint now = now_();
    prune(now);
    const bool renewal =
        !names.empty() && std::all_of(names.begin(), names.end(),
                                      [&](const std::string& n) { return issued_.contains(n); });
    auto share = [&](unsigned limit) { return renewal ? limit : newNameShare(limit); };
    const unsigned orderLimit = share(settings_.ordersPer3h);
    const unsigned certLimit = share(settings_.newCertsPerWeek);

    std::string fullDomain;
    size_t certs = 0;
    for (const std::string& d : domains) {
        auto c = certs_.find(d);
        auto r = reserved_.find(d);
        const size_t count =
            (c == certs_.end() ? 0 : c->second.size()) + (r == reserved_.end() ? 0 : r->second);
        if (fullDomain.empty() || count > certs) {
            certs = count;
            fullDomain = d;
        }
        if (count >= certLimit) break;
    }
    if (orders_.size() >= orderLimit || certs >= certLimit) {
        ++refusedSinceWarning_;
        metrics::CountOrderRefused();
        if (lastWarning_ == TimePoint{} || now - lastWarning_ >= kWarningInterval) {
            // The counts in the line are what refused it: orders of the account in the last 3
            // hours and certificates of the fullest registered domain in the last week, each
            // with the limit that applies to this kind of order.
            log::Warning(
                "ACME order budget refused a certificate for {} ({}): {} orders in 3 hours "
                "(limit {}), {} certificates for {} in a week (limit {}); {} refused since the "
                "last warning",
                names.empty() ? std::string() : names.front(), renewal ? "renewal" : "new name",
                orders_.size(), orderLimit, certs, fullDomain, certLimit, refusedSinceWarning_);
            lastWarning_ = now;
            refusedSinceWarning_ = 0;
        }
        return Fail("the order budget is spent: " + std::to_string(orders_.size()) +
                    " orders in 3 hours, " + std::to_string(certs) + " certificates for " +
                    fullDomain + " in a week");
    }
    // Shared, the counts hold the other instances' orders once their notice has come: two
    // instances admitting at the same instant do not see each other's order, so the cluster
    // may pass a limit by at most one order per instance.
    std::string id;
    SharedOrder shared;
    Recorder record;
    if (record_) {
        id = idPrefix_ + std::to_string(++nextId_);
        Known& k = known_[id];
        k.order = {.id = id,
                   .at = now,
                   .names = names,
                   .domains = {domains.begin(), domains.end()},
                   .renewal = renewal};
        count(k, now);
        shared = k.order;
        record = record_;
    } else {
        orders_.push_back(now);
        for (const std::string& d : domains) ++reserved_[d];
    }
    changed();
    lock.unlock();
    if (record) record(shared);
    return Grant(shared_from_this(), names, std::move(domains), renewal, std::move(id));
}

void OrderBudget::count(Known& k, TimePoint now) {
    const SharedOrder& o = k.order;
    insertSorted(orders_, o.at);
    if (o.outcome == SharedOrder::Outcome::Pending) {
        if (!own(o.id) && o.at <= now - kPendingLapse) {
            k.order.outcome = SharedOrder::Outcome::Failed;
            return;
        }
        for (const std::string& d : o.domains) ++reserved_[d];
        k.reserving = true;
        return;
    }
    const SharedOrder::Outcome outcome = o.outcome;
    k.order.outcome = SharedOrder::Outcome::Pending;
    settle(k, outcome, o.issuedAt);
}

void OrderBudget::settle(Known& k, SharedOrder::Outcome outcome, TimePoint issuedAt) {
    if (stage(outcome) <= stage(k.order.outcome)) return;
    if (k.reserving) {
        for (const std::string& d : k.order.domains) {
            if (auto it = reserved_.find(d); it != reserved_.end() && --it->second == 0) {
                reserved_.erase(it);
            }
        }
        k.reserving = false;
    }
    k.order.outcome = outcome;
    if (outcome != SharedOrder::Outcome::Issued) return;
    k.order.issuedAt = issuedAt;
    for (const std::string& d : k.order.domains) insertSorted(certs_[d], issuedAt);
    for (const std::string& name : k.order.names) {
        TimePoint& last = issued_[name];
        last = std::max(last, issuedAt);
    }
}

void OrderBudget::Share(Recorder record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
}

void OrderBudget::Adopt(const std::vector<SharedOrder>& orders) {
    std::lock_guard lock(mutex_);
    const TimePoint now = now_();
    std::map<std::string, SharedOrder> mine;
    for (const auto& [id, k] : known_) {
        if (own(id)) mine.emplace(id, k.order);
    }
    orders_.clear();
    certs_.clear();
    reserved_.clear();
    issued_.clear();
    known_.clear();
    auto add = [&](const SharedOrder& o) {
        Known& k = known_[o.id];
        k.order = o;
        count(k, now);
    };
    for (const SharedOrder& o : orders) {
        auto local = mine.find(o.id);
        if (local == mine.end()) {
            add(o);
            continue;
        }
        add(stage(local->second.outcome) > stage(o.outcome) ? local->second : o);
        mine.erase(local);
    }
    for (const auto& [id, o] : mine) add(o);
    prune(now);
    changed();
}

void OrderBudget::Take(const SharedOrder& order) {
    std::lock_guard lock(mutex_);
    const TimePoint now = now_();
    auto [it, fresh] = known_.try_emplace(order.id);
    if (fresh) {
        it->second.order = order;
        count(it->second, now);
    } else {
        settle(it->second, order.outcome, order.issuedAt);
    }
    changed();
}

std::vector<OrderBudget::SharedOrder> OrderBudget::Own() const {
    std::lock_guard lock(mutex_);
    std::vector<SharedOrder> out;
    for (const auto& [id, k] : known_) {
        if (own(id)) out.push_back(k.order);
    }
    return out;
}

std::vector<OrderBudget::SharedOrder> OrderBudget::Export() const {
    std::lock_guard lock(mutex_);
    std::vector<SharedOrder> out;
    const std::string prefix = "import-" + idPrefix_;
    auto add = [&](TimePoint at, std::vector<std::string> names, std::vector<std::string> domains,
                   SharedOrder::Outcome outcome, TimePoint issuedAt) {
        out.push_back({prefix + std::to_string(out.size()), at, std::move(names),
                       std::move(domains), false, outcome, issuedAt});
    };
    using Outcome = SharedOrder::Outcome;
    // An order of the last 3 hours, with no certificate.
    for (TimePoint t : orders_) add(t, {}, {}, Outcome::Failed, {});
    // A certificate, or a name issued, as an order admitted long before any window.
    for (const auto& [domain, times] : certs_) {
        for (TimePoint t : times) add({}, {}, {domain}, Outcome::Issued, t);
    }
    for (const auto& [name, t] : issued_) add({}, {name}, {}, Outcome::Issued, t);
    return out;
}

OrderBudget::Usage OrderBudget::Used() {
    Usage usage{.ordersLimit = settings_.ordersPer3h,
                .domainCertificatesLimit = settings_.newCertsPerWeek};
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
        prune(now_());
        size_t busiest = 0;
        for (const auto& [domain, times] : certs_) {
            auto r = reserved_.find(domain);
            busiest = std::max(busiest, times.size() + (r == reserved_.end() ? 0 : r->second));
        }
        for (const auto& [domain, count] : reserved_) {
            if (!certs_.contains(domain)) busiest = std::max<size_t>(busiest, count);
        }
        lastOrders_.store(static_cast<unsigned>(orders_.size()), std::memory_order_relaxed);
        lastDomainCertificates_.store(static_cast<unsigned>(busiest), std::memory_order_relaxed);
    }
    usage.orders = lastOrders_.load(std::memory_order_relaxed);
    usage.domainCertificates = lastDomainCertificates_.load(std::memory_order_relaxed);
    return usage;
}

void OrderBudget::release(const Grant& grant, bool issued) {
    std::unique_lock lock(mutex_);
    const TimePoint now = now_();
    if (!grant.id_.empty()) {
        auto it = known_.find(grant.id_);
        if (it == known_.end()) return;
        settle(it->second, issued ? SharedOrder::Outcome::Issued : SharedOrder::Outcome::Failed,
               now);
        const SharedOrder shared = it->second.order;
        Recorder record = record_;
        changed();
        lock.unlock();
        if (record) record(shared);
        return;
    }
    for (const std::string& d : grant.domains_) {
        if (auto it = reserved_.find(d); it != reserved_.end() && --it->second == 0) {
            reserved_.erase(it);
        }
        if (issued) certs_[d].push_back(now);
    }
    if (!issued) return;
    for (const std::string& name : grant.names_) issued_[name] = now;
    changed();
}

OrderBudget::Grant::Grant(std::shared_ptr<OrderBudget> budget, std::vector<std::string> names,
                          std::set<std::string> domains, bool renewal, std::string id)
    : budget_(std::move(budget)),
      names_(std::move(names)),
      domains_(std::move(domains)),
      renewal_(renewal),
      id_(std::move(id)) {}

OrderBudget::Grant::Grant(Grant&& other) noexcept
    : budget_(std::move(other.budget_)),
      names_(std::move(other.names_)),
      domains_(std::move(other.domains_)),
      renewal_(other.renewal_),
      id_(std::move(other.id_)) {}

OrderBudget::Grant::~Grant() {
    if (budget_) budget_->release(*this, false);
}

void OrderBudget::Grant::Issued() {
    if (!budget_) return;
    budget_->release(*this, true);
    budget_.reset();
}

}  // namespace vesk::acme
