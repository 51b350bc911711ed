/*
 * Models the authority's order, authorisation and challenge replies as plain values. An order
 * lists authorisation URLs, and the authorisation fetched from each one carries the challenges to
 * choose from. The parsers for orders and authorisations take the object's own URL from the caller
 * and keep it beside the parsed fields.
 */
#pragma once

// The authority's order, authorisation and challenge objects as the issuance reads them.

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/acme/internal.hpp"

namespace vesk::acme::detail {

namespace json = boost::json;

std::optional<detail::Problem> embeddedProblem(const json::object& obj);

struct Identifier {
    std::string type;
    std::string value;
};

struct Challenge {
    std::string type;
    std::string url;
    std::string token;
    std::string status;
    std::optional<detail::Problem> error;
};

struct Authorization {
    std::string url;
    std::string status;
    Identifier identifier;
    bool wildcard = false;
    std::vector<Challenge> challenges;

    // With `wildcard` set, "example.com" becomes "*.example.com". This is the name for logs and
    // failure maps; the challenge responder is given the bare `identifier.value`.
    std::string domain() const { return wildcard ? "*." + identifier.value : identifier.value; }
};

struct Order {
    std::string location;
    std::string status;
    std::vector<Identifier> identifiers;
    std::vector<std::string> authorizations;
    std::string finalize;
    std::string certificate;
    std::optional<detail::Problem> error;
};

Order orderFrom(const json::object& o, std::string location);

Challenge challengeFrom(const json::object& c);

Authorization authorizationFrom(const json::object& a, std::string url);

}  // namespace vesk::acme::detail
