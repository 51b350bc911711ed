/*
 * Talks to Gitea's HTTP API and turns its answers into results or error texts. Requests go through
 * fetch, which adds the base address, token and time limit and counts each outcome; get on top of
 * it makes a status outside 2xx an error, while OwnerExists uses fetch directly because a 404 is
 * an answer to it. Create asks the server's version first and refuses one that is too old, and the
 * client it returns derives from that version how GetFile names the ref. Names and paths from
 * callers are percent-encoded before they enter a URL.
 */
#include "internal/gitea/gitea.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>
#include <regex>

#include "internal/metrics/metrics.hpp"
#include "internal/net/http_text.hpp"

namespace vesk::gitea {

namespace json = boost::json;
namespace urls = boost::urls;

namespace {

const char* const kMinimumVersion = "1.11.0";
// From this version on, GetFile sends the ref as a query value, before it as a part of the path.
const char* const kRawRefAsQueryVersion = "1.14.0";

// Go's strconv.ParseInt(s, 10, 64) as go-version uses it: optional sign, decimal digits.
std::optional<int64_t> parseInt(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t value = 0;
    // from_chars reads a minus but no plus, hence the step above, and stops at the first other
    // character: "12a" leaves `end` short and is no number.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Gives at least one part and keeps empty ones: "a//b" split at '/' is "a", "", "b", so EscapePath
// can put the path together with its slashes unchanged.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// One dot-separated part of two pre-releases: numbers before words, numbers by value, words
// by bytes; an absent part loses to a word and beats a number.
int comparePart(std::string_view self, std::string_view other) {
    if (self == other) return 0;
    auto selfInt = parseInt(self);
    auto otherInt = parseInt(other);
    // The present side decides: "rc" against "rc.1" is older (-1), but against "rc.x" it is newer
    // (1).
    if (self.empty()) return otherInt ? -1 : 1;
    if (other.empty()) return selfInt ? 1 : -1;
    if (selfInt && !otherInt) return -1;
    if (!selfInt && otherInt) return 1;
    // By bytes "rc2" beats "rc10", since '2' is above '1'; written "rc.2" and "rc.10" the parts
    // are numbers and 10 wins.
    if (!selfInt && !otherInt) return self > other ? 1 : -1;
    return *selfInt > *otherInt ? 1 : -1;
}

int comparePrereleases(std::string_view self, std::string_view other) {
    if (self == other) return 0;
    auto selfParts = split(self, '.');
    auto otherParts = split(other, '.');
    size_t longest = std::max(selfParts.size(), otherParts.size());
    for (size_t i = 0; i < longest; ++i) {
        std::string_view a = i < selfParts.size() ? selfParts[i] : std::string_view();
        std::string_view b = i < otherParts.size() ? otherParts[i] : std::string_view();
        if (int c = comparePart(a, b); c != 0) return c;
    }
    return 0;
}

std::string statusLine(const httpclient::Response& response) {
    // The form "404 Not Found": the phrase the server sent, or the standard one (HTTP/2 sends
    // none).
    if (response.reason.empty()) return net::StatusText(response.status);
    return fmt::format("{} {}", response.status, response.reason);
}

// The error text of an answer with a status outside 200-299.
std::string apiError(const httpclient::Response& response) {
    boost::system::error_code ec;
    json::value body = json::parse(response.body, ec);
    // Text that is not JSON, or JSON that is neither object nor null, such as a proxy's error
    // page, gives only the status.
    if (ec || !(body.is_object() || body.is_null())) {
        return fmt::format("Unknown API Error: {}", response.status);
    }
    if (body.is_object()) {
        if (const json::value* message = body.as_object().if_contains("message")) {
            if (message->is_string()) return std::string(message->as_string());
            if (message->is_null()) return "<nil>";
            return json::serialize(*message);
        }
    }
    // Reached for a null body or an object without a message: "{}" with 404 gives "404 Not Found:
    // {}".
    return fmt::format("{}: {}", statusLine(response), response.body);
}

Result<json::object> parseObject(const std::string& body, std::string_view what) {
    boost::system::error_code ec;
    json::value value = json::parse(body, ec);
    if (ec) return Fail(fmt::format("cannot read the {}: {}", what, ec.message()));
    if (!value.is_object()) return Fail(fmt::format("cannot read the {}: not a JSON object", what));
    return std::move(value.as_object());
}

bool refAsQuery(const std::string& version) {
    // A text that is no version counts as the oldest supported one.
    auto parsed = ServerVersion::Parse(version);
    auto minimum = ServerVersion::Parse(kMinimumVersion);
    auto threshold = ServerVersion::Parse(kRawRefAsQueryVersion);
    // "1.14.0+dev" counts as 1.14.0 and takes the query form; "1.14.0-rc1" is older than the
    // release and takes the path form.
    return (parsed ? *parsed : *minimum).Compare(*threshold) >= 0;
}

std::string trimBaseUrl(std::string url) {
    if (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

std::optional<ServerVersion> ServerVersion::Parse(std::string_view text) {
    // hashicorp/go-version's pattern: segments, then a pre-release ("-rc1", "-1", "beta"),
    // then build metadata ("+dev-12-gabc").
    static const std::regex pattern(
        R"(v?([0-9]+(\.[0-9]+)*?))"
        R"((-([0-9]+[0-9A-Za-z\-~]*(\.[0-9A-Za-z\-~]+)*)|(-?([A-Za-z\-~]+[0-9A-Za-z\-~]*(\.[0-9A-Za-z\-~]+)*)))?)"
        R"((\+([0-9A-Za-z\-~]+(\.[0-9A-Za-z\-~]+)*))?)");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, pattern)) return std::nullopt;
    ServerVersion version;
    for (auto part : split(std::string_view(&*m[1].first, m[1].length()), '.')) {
        auto number = parseInt(part);
        if (!number) return std::nullopt;  // too large for 64 bits
        version.segments.push_back(*number);
    }
    while (version.segments.size() < 3) version.segments.push_back(0);
    // Group 7 holds a pre-release that does not start with a digit ("1.14.0-rc1", "1.14beta"),
    // group 4 one that does ("1.14.0-1"); with neither the field stays empty, which Compare reads
    // as a release.
    version.prerelease = m[7].matched ? m[7].str() : m[4].str();
    version.metadata = m[10].str();
    return version;
}

// Build metadata takes no part, so "1.14.0+dev" and "1.14.0" compare equal. Gives -1, 0 or 1.
int ServerVersion::Compare(const ServerVersion& other) const {
    // Segments first, a missing segment counting as zero ("1.14" equals "1.14.0.0").
    size_t longest = std::max(segments.size(), other.segments.size());
    for (size_t i = 0; i < longest; ++i) {
        int64_t a = i < segments.size() ? segments[i] : 0;
        int64_t b = i < other.segments.size() ? other.segments[i] : 0;
        if (a != b) return a < b ? -1 : 1;
    }
    // A release is newer than its pre-releases.
    if (prerelease.empty() && other.prerelease.empty()) return 0;
    if (prerelease.empty()) return 1;
    if (other.prerelease.empty()) return -1;
    return comparePrereleases(prerelease, other.prerelease);
}

std::string EscapePathSegment(std::string_view segment) {
    // Left bare, "." and ".." would be dot segments, which a server resolves against the path
    // ("/repos/a/.." names "/repos"), so the request would reach another endpoint.
    if (segment == ".") return "%2E";
    if (segment == "..") return "%2E%2E";
    // pchars holds no "/", "?" or "#", so none of them can end the segment early: "a/b" becomes
    // "a%2Fb".
    return urls::encode(segment, urls::pchars);
}

// Slashes stay as separators and each part is encoded by itself: "docs/a b" becomes "docs/a%20b".
std::string EscapePath(std::string_view path) {
    std::string out;
    bool first = true;
    for (auto segment : split(path, '/')) {
        if (!first) out += '/';
        first = false;
        out += EscapePathSegment(segment);
    }
    return out;
}

// Stricter than a path segment, where "&", "=" and "+" stay bare: in a query they could split or
// change the value.
std::string EscapeQueryValue(std::string_view value) {
    return urls::encode(value, urls::unreserved_chars);
}

Client::Client(Options options, httpclient::Client& http, std::string version)
    : options_(std::move(options)), http_(http), version_(std::move(version)) {
    // fetch appends "/api/v1" to it, so a final slash would double.
    options_.baseUrl = trimBaseUrl(std::move(options_.baseUrl));
    rawRefAsQuery_ = refAsQuery(version_);
}

namespace {

// How a request to the API went, as the metrics tell it: by the status when a head arrived.
metrics::GiteaOutcome outcomeOf(const Result<httpclient::Response>& outcome) {
    if (outcome) return metrics::GiteaOutcomeOf(outcome->status);
    // The head arrived and only the body broke off, so the server's status still tells the
    // outcome.
    if (outcome.error().IsIncompleteBody()) return metrics::GiteaOutcomeOf(outcome.error().status);
    return outcome.error().IsTimeout() ? metrics::GiteaOutcome::TimedOut
                                       : metrics::GiteaOutcome::ConnectFailed;
}

}  // namespace

asio::awaitable<Result<httpclient::Response>> Client::fetch(metrics::GiteaKind kind,
                                                            std::string path) const {
    httpclient::Request request;
    request.method = "GET";
    request.url = options_.baseUrl + "/api/v1" + path;
    request.timeout = options_.timeout;
    request.followRedirects = true;
    request.userAgent = options_.userAgent;
    if (!options_.token.empty()) {
        request.headers.push_back({"Authorization", "token " + options_.token});
    }
    const auto started = std::chrono::steady_clock::now();
    auto outcome = co_await http_.Send(std::move(request));
    // Counted before the error is looked at, so failed requests are in the metrics too.
    metrics::CountGitea(kind, outcomeOf(outcome), std::chrono::steady_clock::now() - started);
    if (!outcome) {
        const auto& failure = outcome.error();
        // With a status outside 2xx the text names the status, since the broken body can no longer
        // explain it; a cut body under a 2xx gives just the transport's message.
        if (failure.IsIncompleteBody() && (failure.status < 200 || failure.status > 299)) {
            co_return Fail(
                fmt::format("body read on HTTP error {}: {}", failure.status, failure.message));
        }
        co_return Fail(failure.message);
    }
    co_return std::move(*outcome);
}

asio::awaitable<Result<std::string>> Client::get(metrics::GiteaKind kind, std::string path) const {
    auto outcome = co_await fetch(kind, std::move(path));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (outcome->status < 200 || outcome->status > 299) co_return Fail(apiError(*outcome));
    co_return std::move(outcome->body);
}

asio::awaitable<Result<std::shared_ptr<const Client>>> Client::Create(Options options,
                                                                      httpclient::Client& http) {
    // Only for the one question about the version; it needs some version to be built, and get does
    // not use it.
    const Client probe(options, http, kMinimumVersion);
    auto body = co_await probe.get(metrics::GiteaKind::Version, "/version");
    if (!body) co_return std::unexpected(body.error());
    auto object = parseObject(*body, "server version");
    if (!object) co_return std::unexpected(object.error());
    std::string version;
    // A missing or null member leaves `version` empty, which is refused below as malformed.
    if (const json::value* member = object->if_contains("version")) {
        if (!member->is_string() && !member->is_null()) {
            co_return Fail("cannot read the server version: \"version\" is not a text");
        }
        if (member->is_string()) version = std::string(member->as_string());
    }
    auto parsed = ServerVersion::Parse(version);
    if (!parsed) {
        // A server that reports something other than a version number is taken to be new
        // enough; one that reports nothing is not a Gitea server we can talk to.
        if (version.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
            co_return Fail(fmt::format("Malformed version: {}", version));
        }
    } else if (parsed->Compare(*ServerVersion::Parse(kMinimumVersion)) < 0) {
        // The pre-release order holds here as well: "1.11.0-rc1" is older than 1.11.0 and is
        // refused.
        co_return Fail(fmt::format("gitea server at {} is older than {}",
                                   trimBaseUrl(options.baseUrl), kMinimumVersion));
    }
    // A text such as "main" gets this far too; refAsQuery then treats it as the minimum version,
    // so GetFile uses the path form.
    co_return std::make_shared<const Client>(std::move(options), http, std::move(version));
}

asio::awaitable<Result<Repository>> Client::GetRepo(std::string owner, std::string repo) const {
    // An empty segment would make a different path, such as "/repos//x", so it fails before a
    // request is sent.
    if (owner.empty()) co_return Fail("path segment [0] is empty");
    if (repo.empty()) co_return Fail("path segment [1] is empty");
    auto body = co_await get(
        metrics::GiteaKind::Repository,
        fmt::format("/repos/{}/{}", EscapePathSegment(owner), EscapePathSegment(repo)));
    if (!body) co_return std::unexpected(body.error());
    auto object = parseObject(*body, "repository");
    if (!object) co_return std::unexpected(object.error());
    const json::value* name = object->if_contains("name");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) {
        co_return Fail("cannot read the repository: it has no name");
    }
    // The name comes from the answer and not from `repo`, so the caller gets Gitea's own spelling.
    co_return Repository{std::string(name->as_string())};
}

asio::awaitable<Result<std::string>> Client::GetFile(std::string owner, std::string repo,
                                                     std::string ref, std::string path) const {
    if (owner.empty()) co_return Fail("path segment [0] is empty");
    if (repo.empty()) co_return Fail("path segment [1] is empty");
    std::string target;
    // For ref "feature/x" and path "a.html" the query form ends in "/raw/a.html?ref=feature%2Fx",
    // the path form in "/raw/feature/x/a.html".
    if (rawRefAsQuery_) {
        target = fmt::format("/repos/{}/{}/raw/{}?ref={}", EscapePathSegment(owner),
                             EscapePathSegment(repo), EscapePath(path), EscapeQueryValue(ref));
    } else {
        target = fmt::format("/repos/{}/{}/raw/{}/{}", EscapePathSegment(owner),
                             EscapePathSegment(repo), EscapePath(ref), EscapePath(path));
    }
    co_return co_await get(metrics::GiteaKind::Raw, std::move(target));
}

asio::awaitable<Result<bool>> Client::OwnerExists(std::string owner) const {
    if (owner.empty()) co_return Fail("path segment [0] is empty");
    auto outcome = co_await fetch(metrics::GiteaKind::Owner,
                                  fmt::format("/users/{}", EscapePathSegment(owner)));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    // Only a 404 means no such owner; another status outside 2xx is an error, so a caller can tell
    // "unknown" from "no answer", as the gate does when it picks how long to keep a refusal.
    if (outcome->status == 404) co_return false;
    if (outcome->status < 200 || outcome->status > 299) co_return Fail(apiError(*outcome));
    co_return true;
}

}  // namespace vesk::gitea
