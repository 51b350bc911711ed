#pragma once

// Address texts in the forms the rest of the system prints and parses: "host:port" split the
// way Go's net.SplitHostPort does it, and endpoints written as "ip:port" or "[ip]:port".

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "internal/error/error.hpp"

namespace vesk::net {

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port". An IPv6 literal must be in brackets.
// Errors read "address <text>: <reason>", e.g. "address ::1:8888: too many colons in address".
Result<HostPort> SplitHostPort(std::string_view address);

// "ip:port" for IPv4 (and IPv4-mapped IPv6) peers, "[ip]:port" for IPv6.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vesk::net
