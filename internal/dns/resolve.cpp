// The lookup rules of the stub resolver, independent of the transport: which names are tried,
// which answer gives the canonical name, and which error is reported when none does. They follow
// the behaviour of Go's pure resolver, which callers and deployed DNS set-ups were built against.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dns/resolver.hpp"

namespace vesk::dns {

namespace {

// Outside the coroutines: g++ 12 cannot keep braced lists in a coroutine frame.
const std::vector<QueryType> kAddressQueries = {QueryType::A, QueryType::AAAA, QueryType::CNAME};
const std::vector<QueryType> kTextQuery = {QueryType::TXT};

constexpr std::string_view kNoSuchHost = "no such host";
constexpr std::string_view kInvalidNames =
    "DNS response contained records which contain invalid names";

// Leaves a name that already ends in a dot alone, so a search suffix or a hosts entry may be
// written either way; an empty name becomes ".".
std::string absolute(std::string name) {
    if (name.empty() || name.back() != '.') name += '.';
    return name;
}

// The cast relies on QueryType having the DNS type numbers as its values. The pointer leads into
// `answer` and is valid no longer than it.
const Record* firstOfType(const Answer& answer) {
    for (const Record& record : answer.records) {
        if (record.type == static_cast<int>(answer.type)) return &record;
    }
    return nullptr;
}

// Applied to names from DNS and from the hosts file alike. `name` is what the caller asked for and
// appears in the error; `canonical` is what gets checked.
Result<std::string> checkedCanonical(std::string_view name, std::string canonical) {
    if (!IsDomainName(canonical)) return std::unexpected(LookupError(name, "", kInvalidNames));
    return canonical;
}

}  // namespace

// Checks the syntax in one pass, counting the length of the current label and remembering the
// previous character. Underscores are accepted, as "_vesk-pages" needs them.
bool IsDomainName(std::string_view s) {
    if (s == ".") return true;
    // Presentation form without the final dot may use 253 characters; 254 only with that dot.
    size_t l = s.size();
    if (l == 0 || l > 254 || (l == 254 && s.back() != '.')) return false;
    // Starting as if after a dot makes a leading "." or "-" fail by the same tests as one inside
    // the name.
    char last = '.';
    bool nonNumeric = false;
    size_t labelLength = 0;
    for (char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
            nonNumeric = true;
            labelLength++;
        } else if (c >= '0' && c <= '9') {
            labelLength++;
        } else if (c == '-') {
            if (last == '.') return false;
            nonNumeric = true;
            labelLength++;
        } else if (c == '.') {
            if (last == '.' || last == '-') return false;
            if (labelLength > 63 || labelLength == 0) return false;
            labelLength = 0;
        } else {
            return false;
        }
        last = c;
    }
    // The last label has no dot behind it, so its ending and length are checked here; after a
    // final dot the length is 0 and passes.
    if (last == '-' || labelLength > 63) return false;
    return nonNumeric;
}

// Lists the absolute names to try, in order. A name with a final dot stands alone, and one that is
// too long gives an empty list.
std::vector<std::string> CandidateNames(std::string_view name, const ResolverConfig& config) {
    size_t l = name.size();
    bool rooted = l > 0 && name.back() == '.';
    if (l > 254 || (l == 254 && !rooted)) return {};
    if (rooted) return {std::string(name)};

    // With `ndots` 1, "a.b" has enough dots and is tried unchanged before the suffixes; "alpha" is
    // tried unchanged after them.
    bool hasNdots = std::count(name.begin(), name.end(), '.') >= config.ndots;
    std::string base = std::string(name) + ".";
    std::vector<std::string> names;
    if (hasNdots) names.push_back(base);
    for (const std::string& suffix : config.search) {
        // Such a suffix would give a name with two dots at its end.
        if (suffix.empty() || suffix == ".") continue;
        std::string fqdn = base + absolute(suffix);
        if (fqdn.size() <= 254) names.push_back(std::move(fqdn));
    }
    if (!hasNdots) names.push_back(base);
    return names;
}

Error LookupError(std::string_view name, std::string_view server, std::string_view reason) {
    std::string message = "lookup ";
    message += name;
    if (!server.empty()) {
        message += " on ";
        message += server;
    }
    message += ": ";
    message += reason;
    return Error(std::move(message));
}

// Returns std::nullopt when the answer holds what its query asked for, so callers can then use its
// texts or first matching record without another check.
std::optional<Error> AnswerError(std::string_view name, const Answer& answer) {
    switch (answer.outcome) {
        case Outcome::Answered:
            if (answer.type == QueryType::TXT ? !answer.texts.empty()
                                              : firstOfType(answer) != nullptr) {
                return std::nullopt;
            }
            // Records of other types only: the name has none of the asked type.
            return LookupError(name, answer.server, kNoSuchHost);
        case Outcome::NoData:
        case Outcome::NameError:
            return LookupError(name, answer.server, kNoSuchHost);
        case Outcome::Misbehaving:
            return LookupError(name, answer.server, "server misbehaving");
        case Outcome::Timeout:
            return LookupError(name, answer.server, "i/o timeout");
        case Outcome::Refused:
            return LookupError(name, answer.server, "connection refused");
        case Outcome::BadResponse:
            return LookupError(name, answer.server, "cannot unmarshal DNS message");
        case Outcome::OtherFailure:
            // Leaves the switch for the return below, which reports the backend's own detail.
            break;
    }
    return LookupError(name, answer.server,
                       answer.detail.empty() ? "unknown error" : answer.detail);
}

// Tries the hosts file and DNS in the configured order. In DNS the first candidate with a usable
// answer ends the search, and its first usable answer gives the name.
asio::awaitable<Result<std::string>> ResolveCanonicalName(Backend& backend, std::string name) {
    const ResolverConfig& config = backend.Config();
    size_t filesAt = config.hostsOrder.find('f');
    size_t dnsAt = config.hostsOrder.find('b');
    bool useFiles = filesAt != std::string::npos;
    bool useDns = dnsAt != std::string::npos;
    if (!useFiles && !useDns) {
        // No usable source named: the usual order.
        useFiles = useDns = true;
        filesAt = 0;
        dnsAt = 1;
    }
    // A source that is not listed has position npos, the largest value, so with "f" alone the
    // files still come first.
    bool filesFirst = useFiles && filesAt < dnsAt;

    if (filesFirst) {
        if (auto line = co_await backend.HostsLookup(name)) {
            co_return checkedCanonical(name, absolute(*line));
        }
        if (!useDns) co_return std::unexpected(LookupError(name, "", kNoSuchHost));
    }
    // An invalid name (a bare address, a host with a port, ...) is never sent to a server.
    if (!IsDomainName(name)) co_return std::unexpected(LookupError(name, "", kNoSuchHost));

    std::optional<Error> lastError;
    std::string canonical;
    if (useDns) {
        // If `name` already ends in a dot this has two and equals no candidate, so the first error
        // is the one kept.
        const std::string unchanged = name + ".";
        for (const std::string& candidate : CandidateNames(name, config)) {
            std::vector<Answer> answers;
            // One call per type fixes the order of the answers as A, AAAA, CNAME; otherwise the
            // order in which the backend returns them decides.
            if (config.singleRequest) {
                for (QueryType type : kAddressQueries) {
                    for (Answer& answer :
                         co_await backend.Query(candidate, std::vector<QueryType>(1, type))) {
                        answers.push_back(std::move(answer));
                    }
                }
            } else {
                answers = co_await backend.Query(candidate, kAddressQueries);
            }
            bool found = false;
            for (const Answer& answer : answers) {
                if (auto error = AnswerError(name, answer)) {
                    // The error of the name as given is the one worth reporting.
                    if (!lastError || candidate == unchanged) lastError = std::move(error);
                    continue;
                }
                // Not null here: these queries are not for texts, and AnswerError accepted the
                // answer because it found such a record.
                const Record* first = firstOfType(answer);
                // An address answer names the end of the alias chain; a CNAME answer the
                // first alias target. Whichever arrives first decides.
                if (canonical.empty()) {
                    canonical = answer.type == QueryType::CNAME ? first->target : first->owner;
                }
                found = true;
            }
            if (found) break;
        }
    }
    if (canonical.empty()) {
        if (useFiles && !filesFirst) {
            if (auto line = co_await backend.HostsLookup(name)) {
                co_return checkedCanonical(name, absolute(*line));
            }
        }
        co_return std::unexpected(lastError.value_or(LookupError(name, "", kNoSuchHost)));
    }
    co_return checkedCanonical(name, std::move(canonical));
}

// Returns the texts of the first candidate that has some. Each failure replaces the one before, so
// the last one is reported.
asio::awaitable<Result<std::vector<std::string>>> ResolveTexts(Backend& backend, std::string name) {
    if (!IsDomainName(name)) co_return std::unexpected(LookupError(name, "", kNoSuchHost));
    std::optional<Error> lastError;
    for (const std::string& candidate : CandidateNames(name, backend.Config())) {
        std::vector<Answer> answers = co_await backend.Query(candidate, kTextQuery);
        // Without an answer there is no error to record, and front() below needs an element.
        if (answers.empty()) continue;
        if (auto error = AnswerError(name, answers.front())) {
            lastError = std::move(error);
            continue;
        }
        co_return std::move(answers.front().texts);
    }
    co_return std::unexpected(lastError.value_or(LookupError(name, "", kNoSuchHost)));
}

// The first text that starts with "repo=" ends the scan even if nothing follows, so a caller
// cannot tell that from no match.
std::string RepoFromTexts(const std::vector<std::string>& texts) {
    constexpr std::string_view kPrefix = "repo=";
    for (const std::string& text : texts) {
        if (std::string_view(text).starts_with(kPrefix)) return text.substr(kPrefix.size());
    }
    return "";
}

}  // namespace vesk::dns
