// The authority's order, authorisation and challenge objects read from their JSON.

#include "internal/acme/detail/order.hpp"

#include "internal/acme/detail/transport.hpp"

namespace vesk::acme::detail {

// Gives nullopt when "error" is absent or is not an object, so a member such as "error": null
// counts as no problem at all. The method and url of the Problem are not set here, which is why
// Problem::Text leaves that part out.
std::optional<detail::Problem> embeddedProblem(const json::object& obj) {
    auto it = obj.find("error");
    if (it == obj.end() || !it->value().is_object()) return std::nullopt;
    const json::object& e = it->value().get_object();
    detail::Problem p;
    p.type = str(e, "type");
    p.detail = str(e, "detail");
    p.instance = str(e, "instance");
    // Only an integer such as 403 is taken; 403.0 or "403" leaves the status as Problem
    // initialises it. There is no fallback to an HTTP status as in ProblemFromAnswer.
    if (auto s = e.find("status"); s != e.end() && s->value().is_int64()) {
        p.status = static_cast<long>(s->value().get_int64());
    }
    if (auto subs = e.find("subproblems"); subs != e.end() && subs->value().is_array()) {
        for (const json::value& sub : subs->value().get_array()) {
            if (sub.is_object()) {
                p.subproblems.push_back(
                    {str(sub.get_object(), "type"), str(sub.get_object(), "detail")});
            }
        }
    }
    return p;
}

// The location comes from the caller, as no member of the body is read for it. Members of the
// wrong JSON type are skipped rather than reported.
Order orderFrom(const json::object& o, std::string location) {
    Order order;
    order.location = std::move(location);
    order.status = str(o, "status");
    order.finalize = str(o, "finalize");
    order.certificate = str(o, "certificate");
    order.error = embeddedProblem(o);
    if (auto it = o.find("identifiers"); it != o.end() && it->value().is_array()) {
        for (const json::value& id : it->value().get_array()) {
            if (id.is_object()) {
                order.identifiers.push_back(
                    {str(id.get_object(), "type"), str(id.get_object(), "value")});
            }
        }
    }
    if (auto it = o.find("authorizations"); it != o.end() && it->value().is_array()) {
        for (const json::value& url : it->value().get_array()) {
            // Entries that are not strings are dropped, so the list can be shorter than the array,
            // but its order is kept.
            if (url.is_string()) order.authorizations.emplace_back(url.get_string());
        }
    }
    return order;
}

Challenge challengeFrom(const json::object& c) {
    // The values are matched by position and the first four are all texts, so a swapped pair would
    // still compile.
    return {str(c, "type"), str(c, "url"), str(c, "token"), str(c, "status"), embeddedProblem(c)};
}

Authorization authorizationFrom(const json::object& a, std::string url) {
    Authorization authz;
    authz.url = std::move(url);
    authz.status = str(a, "status");
    if (auto it = a.find("identifier"); it != a.end() && it->value().is_object()) {
        authz.identifier = {str(it->value().get_object(), "type"),
                            str(it->value().get_object(), "value")};
    }
    if (auto it = a.find("wildcard"); it != a.end() && it->value().is_bool()) {
        authz.wildcard = it->value().get_bool();
    }
    if (auto it = a.find("challenges"); it != a.end() && it->value().is_array()) {
        for (const json::value& c : it->value().get_array()) {
            // Each challenge goes through challengeFrom and so carries its own embedded problem,
            // if it has one.
            if (c.is_object()) authz.challenges.push_back(challengeFrom(c.get_object()));
        }
    }
    return authz;
}

}  // namespace vesk::acme::detail
