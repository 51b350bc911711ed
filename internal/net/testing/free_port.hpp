#pragma once

// A port for a test server that must be given its port up front. The probe binds the wildcard
// address, dual-stack where IPv6 exists: a port the kernel hands out there is free on every
// address, whereas one free on 127.0.0.1 may still be held on another address (a client
// socket's local port, say) and then fail a wildcard listener.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace vesk::net::testing {

inline unsigned short FreePort() {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context io;
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v6(), ec);
    if (!ec) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.bind({asio::ip::address_v6::any(), 0}, ec);
    if (ec) {
        a = tcp::acceptor(io, {asio::ip::address_v4::any(), 0});
    }
    return a.local_endpoint().port();
}

}  // namespace vesk::net::testing
