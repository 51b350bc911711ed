/*
 * Finds response fields by a linear, case-blind scan of the header list, and turns an escaped
 * exception into one log line.
 */
#include "internal/net/http.hpp"

#include <boost/beast/core/string.hpp>

#include "internal/log/log.hpp"

namespace vesk::net {

void Response::SetHeader(std::string_view name, std::string_view value) {
    for (auto& [n, v] : headers) {
        if (boost::beast::iequals(n, name)) {
            // The field keeps its place and the spelling of its first setting.
            v.assign(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::string(value));
}

const std::string* Response::Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (boost::beast::iequals(n, name)) {
            // Points into `headers`: adding a field or clearing the list can invalidate it.
            return &v;
        }
    }
    return nullptr;
}

namespace detail {

void LogUnexpectedFault(std::exception_ptr e, std::string_view what) {
    // std::rethrow_exception requires a non-null pointer.
    if (!e) {
        return;
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log::Plain("{}: {}", what, x.what());
    } catch (...) {
        log::Plain("{}", what);
    }
}

}  // namespace detail

}  // namespace vesk::net
