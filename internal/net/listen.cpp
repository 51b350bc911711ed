// The TCP listener. It follows Go's net.Listen("tcp", address) closely, because operators know
// its address forms and its error texts: the host and port are split the Go way, a wildcard
// host listens dual-stack, and failures read "listen tcp <addr>: bind: address already in use".

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "internal/files/files.hpp"
#include "internal/net/address.hpp"
#include "internal/net/server.hpp"

namespace vesk::net {

namespace {

using asio::ip::tcp;

Error addressError(std::string_view address, std::string_view why) {
    return Error("address " + std::string(address) + ": " + std::string(why));
}

// Go's parsePort: digits with an optional sign; anything else is a service name to look up.
// Oversized numbers saturate so that the range check rejects them.
struct ParsedPort {
    long long port = 0;
    bool needsLookup = false;
};

ParsedPort parsePort(std::string_view service) {
    if (service.empty()) {
        return {};
    }
    bool negative = false;
    if (service[0] == '+' || service[0] == '-') {
        negative = service[0] == '-';
        service.remove_prefix(1);
    }
    constexpr long long cutoff = 1LL << 30;
    long long n = 0;
    for (char c : service) {
        if (c < '0' || c > '9') {
            return {0, true};
        }
        if (n < cutoff) {
            n = n * 10 + (c - '0');
        }
    }
    if (n > cutoff) {
        n = cutoff;
    }
    return {negative ? -n : n, false};
}

Result<unsigned short> lookupPort(std::string_view service) {
    ParsedPort parsed = parsePort(service);
    if (parsed.needsLookup) {
        // /etc/services, read at start-up only; service names are matched without case.
        std::string name(service);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        servent entry{};
        servent* found = nullptr;
        char scratch[4096];
        if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof(scratch), &found) != 0 ||
            found == nullptr) {
            return Fail("lookup tcp/" + std::string(service) + ": unknown port");
        }
        parsed.port = ntohs(static_cast<uint16_t>(found->s_port));
    }
    if (parsed.port < 0 || parsed.port > 65535) {
        return std::unexpected(addressError(service, "invalid port"));
    }
    return static_cast<unsigned short>(parsed.port);
}

// A literal address, or the first IPv4 address of a name (else its first address), as Go's
// listener picks it.
Result<asio::ip::address> resolveHost(const std::string& host) {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        return literal;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        if (rc == EAI_NONAME || rc == EAI_NODATA) {
            return Fail("lookup " + host + ": no such host");
        }
        std::string reason = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
        return Fail("lookup " + host + ": " + reason);
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
    std::optional<asio::ip::address> first;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        asio::ip::address address;
        if (ai->ai_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            address = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
            return address;
        }
        if (ai->ai_family == AF_INET6 && !first) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
            first = asio::ip::address_v6(bytes, sin6->sin6_scope_id);
        }
    }
    if (!first) {
        return Fail("lookup " + host + ": no such host");
    }
    return *first;
}

// The listen backlog Go uses: the kernel's somaxconn.
int listenBacklog() {
    std::string text = files::ReadFile("/proc/sys/net/core/somaxconn").value_or("");
    std::string_view digits = text;
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) {
        digits.remove_prefix(1);
    }
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value > 0) {
        return std::min(value, 65535);
    }
    return SOMAXCONN;
}

std::string hostPortText(std::string_view host, unsigned short port) {
    std::string text;
    if (host.find(':') != std::string_view::npos) {
        text = "[" + std::string(host) + "]";
    } else {
        text = std::string(host);
    }
    return text + ":" + std::to_string(port);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
    constexpr std::string_view missingPort = "missing port in address";
    constexpr std::string_view tooManyColons = "too many colons in address";
    size_t i = address.rfind(':');
    if (i == std::string_view::npos) {
        return std::unexpected(addressError(address, missingPort));
    }
    std::string_view host;
    size_t j = 0;
    size_t k = 0;
    if (address[0] == '[') {
        size_t end = address.find(']');
        if (end == std::string_view::npos) {
            return std::unexpected(addressError(address, "missing ']' in address"));
        }
        if (end + 1 == address.size()) {
            return std::unexpected(addressError(address, missingPort));
        }
        if (end + 1 != i) {
            // Either "]" is not followed by a colon, or that colon is not the last one.
            if (address[end + 1] == ':') {
                return std::unexpected(addressError(address, tooManyColons));
            }
            return std::unexpected(addressError(address, missingPort));
        }
        host = address.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = address.substr(0, i);
        if (host.find(':') != std::string_view::npos) {
            return std::unexpected(addressError(address, tooManyColons));
        }
    }
    if (address.find('[', j) != std::string_view::npos) {
        return std::unexpected(addressError(address, "unexpected '[' in address"));
    }
    if (address.find(']', k) != std::string_view::npos) {
        return std::unexpected(addressError(address, "unexpected ']' in address"));
    }
    return HostPort{std::string(host), std::string(address.substr(i + 1))};
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_v6()) {
        return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    }
    return address.to_string() + ":" + std::to_string(endpoint.port());
}

Result<tcp::acceptor> Listen(asio::io_context& io, std::string_view address) {
    auto split = SplitHostPort(address);
    if (!split) {
        return Fail("listen tcp: " + split.error().message);
    }
    auto port = lookupPort(split->port);
    if (!port) {
        return Fail("listen tcp: " + port.error().message);
    }
    std::optional<asio::ip::address> ip;
    if (!split->host.empty()) {
        auto resolved = resolveHost(split->host);
        if (!resolved) {
            return Fail("listen tcp: " + resolved.error().message);
        }
        ip = *resolved;
    }
    // The address as the failure texts print it: what was asked for, resolved.
    std::string shown = ip ? FormatEndpoint(tcp::endpoint(*ip, *port)) : hostPortText("", *port);
    auto fail = [&](std::string_view call, const boost::system::error_code& ec) {
        return Fail("listen tcp " + shown + ": " + std::string(call) + ": " +
                    ErrnoText(ec.value()));
    };

    // Like Go, a wildcard host (empty, 0.0.0.0 or ::) listens on IPv4 and IPv6 at once through
    // one dual-stack socket, falling back to IPv4 where the machine has no IPv6.
    bool wildcard = !ip || ip->is_unspecified();
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (wildcard) {
        endpoint = tcp::endpoint(tcp::v6(), *port);
        acceptor.open(tcp::v6(), ec);
        if (!ec) {
            acceptor.set_option(asio::ip::v6_only(false), ec);
        }
        if (ec) {
            acceptor.close();
            endpoint = tcp::endpoint(tcp::v4(), *port);
            acceptor.open(tcp::v4(), ec);
        }
    } else {
        endpoint = tcp::endpoint(*ip, *port);
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) {
        return fail("socket", ec);
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) {
        return fail("setsockopt", ec);
    }
    acceptor.bind(endpoint, ec);
    if (ec) {
        return fail("bind", ec);
    }
    // Like Go's listener: no Nagle delay, and TCP keep-alive probes every 15 s so connections of
    // vanished peers end instead of lingering for ever. Each connection takes them over from
    // the listening socket as the kernel makes it, so an accept needs no calls for them.
    boost::system::error_code ignored;
    acceptor.set_option(tcp::no_delay(true), ignored);
    acceptor.set_option(asio::socket_base::keep_alive(true), ignored);
    int seconds = 15;
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof(seconds));
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof(seconds));
    acceptor.listen(listenBacklog(), ec);
    if (ec) {
        return fail("listen", ec);
    }
    return acceptor;
}

}  // namespace vesk::net
