/*
 * Exercises the three steps behind a listening address: splitting it into host and port, opening
 * the acceptor, and printing an endpoint. Failures are compared as whole messages, so a changed
 * word or prefix in an error breaks these tests. Most listeners ask for port 0 and read the port
 * they were given from the acceptor, which spares the tests a fixed free port. Connection checks
 * use a real client socket on the loopback interface, and the IPv6 ones run only after a probe
 * shows that the machine has such a loopback.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <string>
#include <vector>

#include "internal/net/address.hpp"
#include "internal/net/server.hpp"

namespace vesk::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// In a failing case `host` and `port` stay empty and are not compared; only the message is.
struct SplitCase {
    std::string address;
    std::string host;
    std::string port;
    std::string error;  // empty: the split succeeds
};

// The failing rows also pin which complaint is given when a text is odd in more than one way:
// "[a]b]:80" is reported as a missing port, because its first ']' is followed by 'b' and not by
// ':', and not as a stray bracket.
TEST(SplitHostPort, ReadsAddressesTheGoWay) {
    const std::vector<SplitCase> cases = {
        {"127.0.0.1:8888", "127.0.0.1", "8888", ""},
        {":8888", "", "8888", ""},
        {"[::1]:8888", "::1", "8888", ""},
        {"[fe80::1%lo]:80", "fe80::1%lo", "80", ""},
        {"example.com:http", "example.com", "http", ""},
        {"host:", "host", "", ""},
        {"[::]:0", "::", "0", ""},
        {"::1:8888", "", "", "address ::1:8888: too many colons in address"},
        {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
        {"", "", "", "address : missing port in address"},
        {"[::1]", "", "", "address [::1]: missing port in address"},
        {"[::1]8888", "", "", "address [::1]8888: missing port in address"},
        {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
        {"[::1:8888", "", "", "address [::1:8888: missing ']' in address"},
        {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
        {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
        {"[a]b]:80", "", "", "address [a]b]:80: missing port in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto split = SplitHostPort(c.address);
        if (c.error.empty()) {
            // ASSERT leaves the whole test here, since the lines below read a host and port that a
            // failed split does not have.
            ASSERT_TRUE(split) << split.error().message;
            EXPECT_EQ(split->host, c.host);
            EXPECT_EQ(split->port, c.port);
        } else {
            ASSERT_FALSE(split);
            EXPECT_EQ(split.error().message, c.error);
        }
    }
}

TEST(FormatEndpoint, WritesPeersAsGoPrintsThem) {
    EXPECT_EQ(FormatEndpoint(tcp::endpoint(asio::ip::make_address("10.1.2.3"), 45)), "10.1.2.3:45");
    // The brackets keep the colons of an IPv6 address apart from the one before the port, so the
    // text can be split again.
    EXPECT_EQ(FormatEndpoint(tcp::endpoint(asio::ip::make_address("::1"), 8888)), "[::1]:8888");
    // Peers of a dual-stack listener arrive as mapped addresses.
    EXPECT_EQ(FormatEndpoint(tcp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 7)),
              "127.0.0.1:7");
}

struct BadListenCase {
    std::string address;
    std::string error;
};

// The prefix tells how far Listen came. Split, port and lookup errors read "listen tcp: ", and a
// bad port is named without its host (99999 alone), while a bind error carries the full address
// after "listen tcp". The bind row uses an address reserved for documentation, which no local
// interface is expected to hold.
TEST(Listen, RejectsBadAddressesWithGoTexts) {
    const std::vector<BadListenCase> cases = {
        {"::1:8888", "listen tcp: address ::1:8888: too many colons in address"},
        {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
        {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
        {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
        {"127.0.0.1:123456789012", "listen tcp: address 123456789012: invalid port"},
        {"127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
        {"192.0.2.1:8888", "listen tcp 192.0.2.1:8888: bind: cannot assign requested address"},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto listener = Listen(io, c.address);
        ASSERT_FALSE(listener);
        EXPECT_EQ(listener.error().message, c.error);
    }
}

TEST(Listen, PortInUseNamesTheAddress) {
    asio::io_context io;
    // This acceptor has to stay open until the second Listen has run, or the port would be free
    // again and the bind would succeed.
    auto first = Listen(io, "127.0.0.1:0");
    ASSERT_TRUE(first) << first.error().message;
    auto port = std::to_string(first->local_endpoint().port());
    auto second = Listen(io, "127.0.0.1:" + port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message,
              "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
}

// Connects to 127.0.0.1 (and ::1 where `v6`) at the listener's port.
void expectReachable(tcp::acceptor& acceptor, const char* ip) {
    asio::io_context io;
    tcp::socket client(io);
    boost::system::error_code ec;
    // No accept is needed: the kernel completes the handshake for a listening socket by itself, so
    // a blocking connect succeeds with neither io_context running.
    client.connect(tcp::endpoint(asio::ip::make_address(ip), acceptor.local_endpoint().port()), ec);
    EXPECT_FALSE(ec) << ip << ": " << ec.message();
}

// Binding is part of the probe because a system can offer IPv6 sockets and still have no ::1
// address. If the open fails, its error stays in `ec` and the bind is skipped.
bool ipv6Loopback() {
    asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) {
        probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
    }
    return !ec;
}

TEST(Listen, OpensTheAddressForms) {
    asio::io_context io;
    {
        auto listener = Listen(io, "127.0.0.1:0");
        ASSERT_TRUE(listener) << listener.error().message;
        EXPECT_EQ(listener->local_endpoint().address().to_string(), "127.0.0.1");
        asio::socket_base::reuse_address reuse;
        listener->get_option(reuse);
        EXPECT_TRUE(reuse.value());
        expectReachable(*listener, "127.0.0.1");
    }
    {
        auto listener = Listen(io, "localhost:0");
        ASSERT_TRUE(listener) << listener.error().message;
        // Only the loopback property is checked, as the name may resolve to an IPv4 or an IPv6
        // address.
        EXPECT_TRUE(listener->local_endpoint().address().is_loopback());
    }
    // GTEST_SKIP returns from the test, so the IPv4 checks stand above it and still run on a
    // machine without IPv6.
    if (!ipv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    {
        auto listener = Listen(io, "[::1]:0");
        ASSERT_TRUE(listener) << listener.error().message;
        EXPECT_EQ(listener->local_endpoint().address().to_string(), "::1");
        expectReachable(*listener, "::1");
    }
    // An empty or wildcard host is one dual-stack socket for IPv4 and IPv6.
    for (const char* address : {":0", "0.0.0.0:0", "[::]:0"}) {
        SCOPED_TRACE(address);
        auto listener = Listen(io, address);
        ASSERT_TRUE(listener) << listener.error().message;
        // This holds for the IPv4 wildcard as well: it too is opened as an IPv6 socket.
        EXPECT_TRUE(listener->local_endpoint().address().is_v6());
        asio::ip::v6_only v6only;
        listener->get_option(v6only);
        // With v6only off the socket also takes IPv4 clients, which the two connects below
        // confirm.
        EXPECT_FALSE(v6only.value());
        expectReachable(*listener, "127.0.0.1");
        expectReachable(*listener, "::1");
    }
}

TEST(Listen, ServiceNamesArePorts) {
    asio::io_context io;
    // The upper-case name must give the same port as "http", so the lookup may not depend on case.
    auto listener = Listen(io, "127.0.0.1:HTTP");
    if (listener) {
        EXPECT_EQ(listener->local_endpoint().port(), 80);
    } else {
        // Port 80 may be taken or need privileges; the failure still shows the looked-up port.
        EXPECT_THAT(listener.error().message, ::testing::StartsWith("listen tcp 127.0.0.1:80: "));
    }
}

}  // namespace
}  // namespace vesk::net
