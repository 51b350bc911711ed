/*
 * Decides whether a request can go out over a plain connection, and to which host, port and path.
 * Route admits only GET or HEAD without a body, has parseTarget split and check the URL, then
 * turns the target down if a proxy variable might apply to it. An empty result at any step means
 * the request is not taken here. parseTarget keeps the last parsed authority for each thread, so
 * repeated requests to one host skip the Boost.URL parse.
 */
#include "internal/httpclient/detail/route.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/httpclient/direct.hpp"

namespace vesk::httpclient::direct {

namespace detail {

namespace {

namespace urls = boost::urls;

// The connection part of a target: host, port and the fields made from them.
std::optional<Target> parseAuthority(std::string_view authority) {
    std::string text = "http://";
    text.append(authority).append("/");
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const urls::url_view& u = *parsed;
    if (u.has_userinfo()) return std::nullopt;
    Target t;
    switch (u.host_type()) {
        case urls::host_type::ipv4:
            t.host = u.host_ipv4_address().to_string();
            t.hostHeader = t.host;
            t.numericHost = true;
            t.loopback = u.host_ipv4_address().to_bytes()[0] == 127;
            break;
        case urls::host_type::ipv6:
            t.host = u.host_ipv6_address().to_string();
            t.hostHeader = "[" + t.host + "]";
            t.numericHost = true;
            t.loopback = u.host_ipv6_address().is_loopback();
            break;
        case urls::host_type::name: {
            std::string_view name = u.encoded_host();
            // Escaped names are left to libcurl, which knows what to make of them.
            if (name.empty() || name.find('%') != std::string_view::npos) return std::nullopt;
            t.host = std::string(name);
            t.hostHeader = t.host;
            t.loopback = equalsIgnoreCase(name, "localhost");
            break;
        }
        default:
            return std::nullopt;
    }
    if (u.has_port() && !u.port().empty()) {
        // Boost.URL also gives 0 for a number that does not fit 16 bits, so ":70000" is refused
        // along with ":0".
        if (u.port_number() == 0) return std::nullopt;
        t.port = std::to_string(u.port_number());
        // The Host field names only a port other than the default: "example.com:8080" keeps it,
        // "example.com:80" becomes "example.com".
        if (u.port_number() != 80) t.hostHeader += ":" + t.port;
    } else {
        t.port = "80";
    }
    // An implied and an explicit port 80 give the same text, "example.com 80". Letter case is
    // kept, so "Example.com" makes a different origin.
    t.origin = t.host + " " + t.port;
    return t;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes a URI's path, query and fragment may hold as they are (RFC 3986: unreserved,
// sub-delims, ":", "@", "/" and "?"); a table, since every request's URL goes through it.
constexpr std::array<bool, 256> kPathBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    for (char c : std::string_view("-._~!$&'()*+,;=:@/?"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// Whether `text` is made only of those bytes and of "%" with two hex digits.
bool validPathAndQuery(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (kPathBytes[static_cast<unsigned char>(c)]) continue;
        if (c == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

std::optional<Target> parseTarget(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size() || !equalsIgnoreCase(url.substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    url.remove_prefix(kScheme.size());
    const size_t authorityEnd = std::min(url.find_first_of("/?#"), url.size());
    const std::string_view authority = url.substr(0, authorityEnd);
    std::string_view rest = url.substr(authorityEnd);
    const size_t fragment = rest.find('#');
    // The fragment is never sent, yet a bad byte in it still refuses the URL.
    if (!validPathAndQuery(rest.substr(0, fragment)) ||
        (fragment != std::string_view::npos &&
         (!validPathAndQuery(rest.substr(fragment + 1)) ||
          rest.find('#', fragment + 1) != std::string_view::npos))) {
        return std::nullopt;
    }
    rest = rest.substr(0, fragment);

    thread_local std::string lastAuthority;
    thread_local std::optional<Target> lastOrigin;
    // The check of lastOrigin matters on a thread's first call, when lastAuthority is empty and
    // would equal an empty authority. A failed parse leaves the cached pair as it was.
    if (!lastOrigin || authority != lastAuthority) {
        auto parsed = parseAuthority(authority);
        if (!parsed) return std::nullopt;
        lastAuthority.assign(authority);
        lastOrigin = std::move(parsed);
    }
    Target t = *lastOrigin;
    // The cached target has no path, so it is built on the copy: "" gives "/", "?q=1" gives
    // "/?q=1", and "/a?b" stays as it is.
    if (rest.empty() || rest.front() == '?') t.path = "/";
    t.path.append(rest);
    return t;
}

namespace {

bool nonEmptyVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

// Errs towards true: no_proxy is not consulted, so a host it exempts still counts as proxied. The
// environment is read anew on each call.
bool proxyMayApply(const Target& t) {
    if (t.loopback) return false;
    return nonEmptyVariable("http_proxy") || nonEmptyVariable("all_proxy") ||
           nonEmptyVariable("ALL_PROXY");
}

}  // namespace detail

namespace {

// An empty method means GET. The comparison is case-sensitive, so "get" does not pass.
bool isGetOrHead(std::string_view method) {
    return method.empty() || method == "GET" || method == "HEAD";
}

}  // namespace

using detail::parseTarget;
using detail::proxyMayApply;

std::optional<Target> Route(const Request& request) {
    if (!isGetOrHead(request.method) || !request.body.empty()) return std::nullopt;
    auto target = parseTarget(request.url);
    if (!target || proxyMayApply(*target)) return std::nullopt;
    return target;
}

}  // namespace vesk::httpclient::direct
