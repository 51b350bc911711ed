#pragma once

// Pieces of the acme component that its own sources share and its tests reach; nothing outside
// internal/acme includes this header.

#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error/error.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/pki/pki.hpp"

namespace vesk::acme::detail {

namespace asio = boost::asio;

// A JSON string literal the way Go's encoding/json writes it: the usual escapes, plus "<", ">"
// and "&" as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
std::string GoJsonString(std::string_view text);

// A JWS in the flattened JSON serialisation (RFC 7515 section 7.2.2) signed with an EC account
// key. `kid` empty puts the public key in as "jwk"; `payload` nullopt is POST-as-GET (empty
// payload).
Result<std::string> SignJws(const pki::Key& key, std::string_view url, std::string_view nonce,
                            std::string_view kid, const std::optional<std::string>& payload);

// A problem document (RFC 7807) as the authority sent it.
struct Problem {
    struct Sub {
        std::string type;
        std::string detail;
    };
    long status = 0;
    std::string method;
    std::string url;
    std::string type;
    std::string detail;
    std::vector<Sub> subproblems;
    std::string instance;

    // "acme: error: <status> :: <method> :: <url> :: <type> :: <detail>", then
    // ", problem: <quoted type> :: <detail>" per sub-problem and ", url: <instance>".
    std::string Text() const;
};

// The failure of an answer with status 400 or more to `method` on `url`: the problem's text,
// its status (the answer's when the document names none) and, for a refused nonce (such a
// request may be repeated), the kind BadNonce.
Error ProblemFromAnswer(const httpclient::Response& answer, std::string_view method,
                        std::string_view url);

// CPU-heavy or blocking work (RSA key generation, a name lookup) runs here instead of on an
// I/O thread.
asio::thread_pool& WorkPool();

// "host:port" of the challenge responder: port 80 when empty, an IPv6 literal in brackets.
std::string ResponderAddress(std::string_view host, std::string_view port);

// The trust of the client's TLS connections, from VESK_CA_CERTIFICATES (":"-separated PEM
// files), VESK_CA_SYSTEM_CERT_POOL (those extend the system store) and VESK_CA_SERVER_NAME.
// An unreadable file or one without a certificate ends the process with a fatal log line.
struct TrustSettings {
    std::string caPem;       // empty: the system store as the HTTP client has it
    std::string serverName;  // empty: the URL's host
};
TrustSettings TrustSettingsFromEnvironment();

// The links of the "Link" header fields with relation `rel`, in order.
std::vector<std::string> LinksWithRelation(const httpclient::Response& response,
                                           std::string_view rel);

}  // namespace vesk::acme::detail
