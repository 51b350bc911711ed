#pragma once

// The stub resolver behind Resolver's lookups, split so that the lookup rules (name check,
// search list, which answer gives the canonical name, which error is reported) can be exercised
// against scripted answers. `Backend` is the transport: the real one drives c-ares from a thread
// of its own; tests pass a fake instead.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error/error.hpp"

namespace vesk::dns {

namespace asio = boost::asio;

// Query types as they go on the wire.
enum class QueryType : int { A = 1, CNAME = 5, TXT = 16, AAAA = 28 };

// The resolver configuration the lookups follow.
struct ResolverConfig {
    std::vector<std::string> search;  // search suffixes, without a final "."
    int ndots = 1;
    bool singleRequest = false;  // resolv.conf "options single-request" (or -reopen)
    // Name-service order for hosts: 'f' = hosts file, 'b' = DNS, in the order they are asked.
    std::string hostsOrder = "fb";
};

// What went wrong with one query, in the resolver's own terms.
enum class Outcome {
    Answered,      // rcode NOERROR with records in the answer section
    NoData,        // NOERROR without answer records
    NameError,     // NXDOMAIN
    Misbehaving,   // SERVFAIL, REFUSED, FORMERR, NOTIMP
    Timeout,       // no server answered within the configured time-outs and attempts
    Refused,       // the connection to every server was refused
    BadResponse,   // an answer that cannot be parsed
    OtherFailure,  // anything else the transport reports (see `detail`)
};

struct Record {
    std::string owner;  // absolute, as the answer spells it
    int type = 0;
    std::string target;  // CNAME records: the target, absolute
};

// The result of one query.
struct Answer {
    QueryType type = QueryType::A;
    Outcome outcome = Outcome::OtherFailure;
    std::string server;           // "address:port" of the server that answered, empty when none did
    std::string detail;           // reason text for OtherFailure
    std::vector<Record> records;  // answer section in order (A, AAAA, CNAME queries)
    std::vector<std::string> texts;  // one joined text per TXT record, in answer order
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual const ResolverConfig& Config() const = 0;
    // Sends one query per type for `name` (absolute) at once; the answers come back in the
    // order they arrived.
    virtual asio::awaitable<std::vector<Answer>> Query(std::string name,
                                                       std::vector<QueryType> types) = 0;
    // The first name of the hosts-file line that lists `name`, if any.
    virtual asio::awaitable<std::optional<std::string>> HostsLookup(std::string name) = 0;
};

// A c-ares backend on the system's resolver configuration, with a thread of its own. It lives
// until the process ends: lookups may still be in flight while the process ends. The server
// starts one.
Backend& StartSystemBackend();

// The same, asking `servers` ("127.0.0.1:5353,...") instead of the configured name servers.
Backend& StartAresBackend(const std::string& servers);

// Go's isDomainName: the syntax a name must have before any query is sent.
bool IsDomainName(std::string_view name);

// The absolute names to try for `name`, in order, following the search list and ndots.
std::vector<std::string> CandidateNames(std::string_view name, const ResolverConfig& config);

// "lookup <name>[ on <server>]: <reason>".
Error LookupError(std::string_view name, std::string_view server, std::string_view reason);

// The error an unsuccessful answer stands for, or none when it answers its question (for A,
// AAAA and CNAME: a record of the asked type; for TXT: at least one TXT record).
std::optional<Error> AnswerError(std::string_view name, const Answer& answer);

// The absolute canonical name of `name` (the part of Resolver::LookupCNAME below the cache).
asio::awaitable<Result<std::string>> ResolveCanonicalName(Backend& backend, std::string name);

// The joined texts of the TXT records of `name` (DNS only).
asio::awaitable<Result<std::vector<std::string>>> ResolveTexts(Backend& backend, std::string name);

// The rest of the first text that starts with exactly "repo=", or the empty text.
std::string RepoFromTexts(const std::vector<std::string>& texts);

}  // namespace vesk::dns
