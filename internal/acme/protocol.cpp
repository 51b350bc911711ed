// Wire pieces of RFC 8555: the JWS of a request, problem documents, Link fields, and the TLS
// trust of the client.

#include <boost/json.hpp>
#include <cstdlib>

#include "internal/acme/internal.hpp"
#include "internal/files/files.hpp"
#include "internal/log/log.hpp"

namespace vesk::acme::detail {

namespace json = boost::json;

// Builds the JWS as one JSON object with protected, payload and signature members. An absent
// payload is sent as an empty text, which differs from an empty JSON object: "{}" is encoded as
// "e30". Errors from the key are returned before anything is signed.
Result<std::string> SignJws(const pki::Key& key, std::string_view url, std::string_view nonce,
                            std::string_view kid, const std::optional<std::string>& payload) {
    auto alg = pki::JwsAlgorithm(key);
    if (!alg) return std::unexpected(alg.error());
    // Members in lexicographic order, as the usual JOSE libraries write them.
    std::string header = "{\"alg\":" + GoJsonString(*alg);
    // The header names the key in exactly one way: the whole public key when kid is empty,
    // otherwise the kid. Both names sort between "alg" and "nonce", so either branch keeps the
    // member order.
    if (kid.empty()) {
        auto jwk = pki::Jwk(key);
        if (!jwk) return std::unexpected(jwk.error());
        // The JWK goes in without GoJsonString because it is itself JSON; quoting it would turn
        // the object into a string.
        header += ",\"jwk\":" + *jwk;
    } else {
        header += ",\"kid\":" + GoJsonString(kid);
    }
    header += ",\"nonce\":" + GoJsonString(nonce);
    header += ",\"url\":" + GoJsonString(url) + "}";

    const std::string protectedB64 = pki::EncodeBase64Url(header);
    const std::string payloadB64 = payload ? pki::EncodeBase64Url(*payload) : std::string();
    // The signature covers the two encoded texts joined by a dot, not the raw JSON. The same two
    // strings must be sent below, or the receiver's check would fail.
    auto signature = pki::SignEcdsa(key, protectedB64 + "." + payloadB64);
    if (!signature) return Fail("failed to sign content: " + signature.error().message);
    // Base64url uses only letters, digits, '-' and '_', so these values need no JSON escaping.
    return "{\"protected\":\"" + protectedB64 + "\",\"payload\":\"" + payloadB64 +
           "\",\"signature\":\"" + pki::EncodeBase64Url(*signature) + "\"}";
}

// A 403 answer to a POST reads "acme: error: 403 :: POST :: url :: type :: detail", followed by
// the subproblems in order and then the instance, if there is one.
std::string Problem::Text() const {
    std::string msg = "acme: error: " + std::to_string(status);
    // Problems embedded in a challenge or an order carry no request of their own.
    if (!method.empty() || !url.empty()) msg += " :: " + method + " :: " + url;
    msg += " :: " + type + " :: " + detail;
    for (const Sub& sub : subproblems) {
        msg += ", problem: " + log::Quote(sub.type) + " :: " + sub.detail;
    }
    if (!instance.empty()) msg += ", url: " + instance;
    return msg;
}

namespace {

// A missing member and one of another type both give an empty text, so callers cannot tell them
// apart from an empty string.
std::string stringMember(const json::object& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
}

}  // namespace

// Turns an error answer into an Error whose message comes from Problem::Text. A body that is not a
// JSON object still gives an Error, with the raw body in its message and the HTTP status as its
// code.
Error ProblemFromAnswer(const httpclient::Response& answer, std::string_view method,
                        std::string_view url) {
    const long httpStatus = answer.status;
    const std::string_view body = answer.body;
    boost::system::error_code ec;
    json::value doc = json::parse(body, ec);
    if (ec || !doc.is_object()) {
        const std::string cause = ec ? ec.message() : std::string("the answer is no JSON object");
        return Error(Error::Kind::Other,
                     std::to_string(httpStatus) + " ::" + std::string(method) +
                         " :: " + std::string(url) + " :: " + cause + " :: " + std::string(body),
                     httpStatus);
    }
    const json::object& obj = doc.get_object();
    Problem p;
    p.method = std::string(method);
    p.url = std::string(url);
    p.type = stringMember(obj, "type");
    p.detail = stringMember(obj, "detail");
    p.instance = stringMember(obj, "instance");
    if (auto it = obj.find("status"); it != obj.end() && it->value().is_number()) {
        boost::system::error_code nec;
        // The error code overload reports a value that does not fit a long exactly, such as 403.5,
        // instead of throwing. The status is then set to 0 so that the HTTP status replaces it
        // below.
        p.status = it->value().to_number<long>(nec);
        if (nec) p.status = 0;
    }
    if (p.status == 0) p.status = httpStatus;
    if (auto it = obj.find("subproblems"); it != obj.end() && it->value().is_array()) {
        for (const json::value& sub : it->value().get_array()) {
            if (!sub.is_object()) continue;
            p.subproblems.push_back(
                {stringMember(sub.get_object(), "type"), stringMember(sub.get_object(), "detail")});
        }
    }
    // The match is on the full URN, and the separate kind lets a caller recognise this case
    // without reading the message.
    const bool badNonce = p.type == "urn:ietf:params:acme:error:badNonce";
    return Error(badNonce ? Error::Kind::BadNonce : Error::Kind::Other, p.Text(), p.status);
}

// Returns the targets whose rel equals the one asked for, in field order. Given <a>;rel="up",
// <b>;rel="next" and the relation up, the first target is a, its parameters run to the next '<',
// and only a is returned.
std::vector<std::string> LinksWithRelation(const httpclient::Response& response,
                                           std::string_view rel) {
    std::vector<std::string> links;
    for (std::string_view field : response.Headers("Link")) {
        // A field may hold several links separated by commas outside the angle brackets.
        size_t pos = 0;
        while (pos < field.size()) {
            const size_t open = field.find('<', pos);
            if (open == std::string_view::npos) break;
            const size_t close = field.find('>', open);
            if (close == std::string_view::npos) break;
            const std::string_view target = field.substr(open + 1, close - open - 1);
            // The next '<' ends the parameters, so a comma inside a target does not split it. The
            // separating comma stays at the end of the parameters.
            size_t end = field.find('<', close);
            if (end == std::string_view::npos) end = field.size();
            const std::string_view params = field.substr(close + 1, end - close - 1);
            // rel="name" or rel=name among the parameters.
            size_t r = 0;
            while ((r = params.find("rel=", r)) != std::string_view::npos) {
                std::string_view value = params.substr(r + 4);
                if (!value.empty() && value.front() == '"') {
                    value.remove_prefix(1);
                    // Without a closing quote, find gives npos and the rest of the parameters is
                    // taken as the value.
                    value = value.substr(0, value.find('"'));
                } else {
                    // Stopping at a comma or space as well as a semicolon keeps the separator
                    // before the next link out of an unquoted value.
                    value = value.substr(0, value.find_first_of(";, "));
                }
                if (value == rel) {
                    links.emplace_back(target);
                    // Leaving at the first match adds a target once even if its rel is repeated.
                    break;
                }
                // Moves past this "rel="; otherwise find would return the same position for ever.
                r += 4;
            }
            pos = end;
        }
    }
    return links;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the port.
// "::1" with no port gives "[::1]:80", and an empty host gives ":80". The host is expected without
// brackets.
std::string ResponderAddress(std::string_view host, std::string_view port) {
    std::string p = port.empty() ? std::string("80") : std::string(port);
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + p;
    return std::string(host) + ":" + p;
}

namespace {

constexpr const char* kCaCertificates = "VESK_CA_CERTIFICATES";
constexpr const char* kCaSystemCertPool = "VESK_CA_SYSTEM_CERT_POOL";
constexpr const char* kCaServerName = "VESK_CA_SERVER_NAME";

// The yes/no texts that Go's strconv.ParseBool takes; anything else counts as no.
bool parseBool(std::string_view v) {
    // The comparison is exact, so "yes" or "tRUE" counts as no.
    return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

// The PEM text of every certificate in `pem` that parses.
std::string certificatesOf(std::string_view pem) {
    // Encoding the blocks anew drops text between them and other block types, such as private
    // keys. The result is empty when no certificate parses.
    std::string out;
    for (const pki::PemBlock& block : pki::ParsePemBlocks(pem)) {
        if (block.type != "CERTIFICATE") continue;
        if (!pki::ParseCertificateDer(block.der)) continue;
        out += pki::EncodePem("CERTIFICATE", block.der);
    }
    return out;
}

// The first candidate that yields a certificate wins; the bundles are not merged. SSL_CERT_FILE is
// tried first, then OpenSSL's built-in default, then a common Linux path. An empty result means
// that none of them yielded one.
std::string systemBundle() {
    std::vector<std::string> candidates;
    if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
        candidates.emplace_back(env);
    }
    candidates.emplace_back(X509_get_default_cert_file());
    candidates.emplace_back("/etc/ssl/certs/ca-certificates.crt");
    for (const std::string& path : candidates) {
        if (auto content = files::ReadFile(path)) {
            std::string certs = certificatesOf(*content);
            if (!certs.empty()) return certs;
        }
    }
    return {};
}

}  // namespace

// The server name is read on its own, while the system pool setting counts only when the
// certificate list is set and not empty. Without a list, caPem is left as TrustSettings
// initialises it.
TrustSettings TrustSettingsFromEnvironment() {
    TrustSettings settings;
    if (const char* name = std::getenv(kCaServerName)) settings.serverName = name;
    const char* list = std::getenv(kCaCertificates);
    if (list == nullptr || *list == '\0') return settings;

    const char* system = std::getenv(kCaSystemCertPool);
    std::string pem = system != nullptr && parseBool(system) ? systemBundle() : std::string();
    std::string_view rest = list;
    for (;;) {
        const size_t colon = rest.find(':');
        // The list is split at colons: "a.pem:b.pem" gives a.pem, then b.pem. At the last path
        // colon is npos, so substr takes all that remains.
        const std::string path(rest.substr(0, colon));
        auto content = files::ReadFile(path);
        if (!content) {
            // The code below dereferences content, so it relies on Fatal not returning.
            log::Fatal("error reading {}={}: {}", kCaCertificates, log::Quote(path),
                       content.error().message);
        }
        std::string certs = certificatesOf(*content);
        // Each listed file must yield at least one certificate; certificates from the system pool
        // or another file do not make up for an empty one.
        if (certs.empty()) {
            log::Fatal("error creating x509 cert pool from {}={}: no certificate found",
                       kCaCertificates, log::Quote(path));
        }
        pem += certs;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    settings.caPem = std::move(pem);
    return settings;
}

}  // namespace vesk::acme::detail
