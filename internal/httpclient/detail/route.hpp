#pragma once

// What the exchange over our own connections takes from the routing of a request: the target
// of a URL, and whether a proxy may apply to it.

#include <optional>
#include <string_view>

#include "internal/httpclient/detail/text.hpp"
#include "internal/httpclient/direct.hpp"

namespace vesk::httpclient::direct::detail {

using httpclient::detail::equalsIgnoreCase;

// Splits an http:// URL into its target. The connection part is parsed once per thread and
// origin, since nearly every request of a server goes to the same forge.
std::optional<Target> parseTarget(std::string_view url);

// Whether libcurl would consider a proxy for this host. The loopback host never goes through
// one; for any other host a set proxy variable sends the request to libcurl, which also
// applies no_proxy.
bool proxyMayApply(const Target& t);

}  // namespace vesk::httpclient::direct::detail
