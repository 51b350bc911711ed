/*
 * Checks PROXY protocol headers at two levels: as bytes handed straight to the parser, and through
 * a loopback server whose handler replies with the client's address as it sees it. The parser half
 * runs one table of good and bad headers through several ways of splitting the input. The server
 * half turns on which address ranges are listed as balancers: a listed peer must send a header and
 * its address is used, while the same bytes from an unlisted peer are read as HTTP. The byte
 * builders at the top serve both halves.
 */
#include "internal/net/proxy_protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/log/log.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/net/address.hpp"
#include "internal/net/testing/loopback.hpp"

namespace vesk::net {
namespace {

using Status = ProxyHeaderParser::Status;

// A version 2 header: signature, version and command, family, then `block` (address block and
// TLVs) with its length.
std::string v2(unsigned char versionCommand, unsigned char family, std::string block) {
    // The length is given because the signature has a zero byte in fifth place; built from the
    // bare literal, the string would end after four bytes.
    std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
    out += static_cast<char>(versionCommand);
    out += static_cast<char>(family);
    // The length goes out in two bytes, high byte first: a block of 4096 gives 0x10 0x00. A block
    // over 65535 bytes would lose its upper bits here.
    out += static_cast<char>(block.size() >> 8);
    out += static_cast<char>(block.size() & 0xff);
    return out + block;
}

// Takes ints so that values above 127 can stand in the braces; a list of signed chars would reject
// 203 as a narrowing conversion.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// 203.0.113.7:4242 -> 192.0.2.1:443
const std::string kTcp4Block = bytes({203, 0, 113, 7, 192, 0, 2, 1, 0x10, 0x92, 0x01, 0xbb});
// [2001:db8::7]:4242 -> [2001:db8::1]:443
const std::string kTcp6Block =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,  //
           0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
           0x10, 0x92, 0x01, 0xbb});
// A TLV as balancers add them (type 0x05, a unique id).
const std::string kTlv = bytes({0x05, 0x00, 0x04, 'a', 'b', 'c', 'd'});

struct Case {
    std::string name;
    std::string header;
    // The verdict once the whole header has been offered, so no row expects More.
    Status status;
    std::string source;  // the client's address when Done; empty: the header names none
};

std::vector<Case> cases() {
    // 107 bytes: 14 up to the first address, two addresses of 39, two ports of 5, three spaces
    // between them and the CRLF. Cutting at 105 drops the CRLF, and the three bytes added in its
    // place make 108, one too many.
    const std::string longUnknown =
        "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
    // In the v2 rows the high half of a byte is the version or family, the low half the command or
    // protocol: 0x21 is version 2 with command 1, 0x12 is family 1 with protocol 2. The size limit
    // is met exactly by 12 address bytes and 4084 of filler, 4096 in all; one byte more is
    // refused. The filler is no well-formed TLV, so that row also shows that what follows the
    // addresses is not examined.
    return {
        {"v1 TCP4", "PROXY TCP4 203.0.113.7 192.0.2.1 4242 443\r\n", Status::Done,
         "203.0.113.7:4242"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 4242 443\r\n", Status::Done,
         "[2001:db8::7]:4242"},
        {"v1 port 0", "PROXY TCP4 203.0.113.7 192.0.2.1 0 443\r\n", Status::Done, "203.0.113.7:0"},
        {"v1 UNKNOWN short", "PROXY UNKNOWN\r\n", Status::Done, ""},
        {"v1 UNKNOWN of the longest length", longUnknown, Status::Done, ""},
        {"v1 one byte over the longest", longUnknown.substr(0, 105) + "f\r\n", Status::Invalid, ""},
        {"v1 no CRLF within the longest line", "PROXY UNKNOWN " + std::string(200, 'x'),
         Status::Invalid, ""},
        {"v1 bare LF", "PROXY TCP4 203.0.113.7 192.0.2.1 4242 443\n", Status::Invalid, ""},
        {"v1 CR inside", "PROXY TCP4 203.0.113.7\r192.0.2.1 4242 443\r\n", Status::Invalid, ""},
        {"v1 IPv6 in TCP4", "PROXY TCP4 2001:db8::7 2001:db8::1 4242 443\r\n", Status::Invalid, ""},
        {"v1 IPv4 in TCP6", "PROXY TCP6 203.0.113.7 192.0.2.1 4242 443\r\n", Status::Invalid, ""},
        {"v1 leading zero in an address", "PROXY TCP4 203.0.113.07 192.0.2.1 4242 443\r\n",
         Status::Invalid, ""},
        {"v1 leading zero in a port", "PROXY TCP4 203.0.113.7 192.0.2.1 04242 443\r\n",
         Status::Invalid, ""},
        {"v1 port too large", "PROXY TCP4 203.0.113.7 192.0.2.1 65536 443\r\n", Status::Invalid,
         ""},
        {"v1 two spaces", "PROXY TCP4  203.0.113.7 192.0.2.1 4242 443\r\n", Status::Invalid, ""},
        {"v1 missing port", "PROXY TCP4 203.0.113.7 192.0.2.1 4242\r\n", Status::Invalid, ""},
        {"v1 extra word", "PROXY TCP4 203.0.113.7 192.0.2.1 4242 443 x\r\n", Status::Invalid, ""},
        {"v1 unknown protocol", "PROXY UDP4 203.0.113.7 192.0.2.1 4242 443\r\n", Status::Invalid,
         ""},
        {"v1 zone in an address", "PROXY TCP6 fe80::1%eth0 fe80::2 4242 443\r\n", Status::Invalid,
         ""},
        {"lower-case prefix", "proxy TCP4 203.0.113.7 192.0.2.1 4242 443\r\n", Status::Invalid, ""},
        {"a request instead", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Status::Invalid, ""},
        {"a TLS ClientHello instead", bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x01}), Status::Invalid,
         ""},
        {"v2 TCP4", v2(0x21, 0x11, kTcp4Block), Status::Done, "203.0.113.7:4242"},
        {"v2 TCP6", v2(0x21, 0x21, kTcp6Block), Status::Done, "[2001:db8::7]:4242"},
        {"v2 TCP4 with TLVs", v2(0x21, 0x11, kTcp4Block + kTlv + kTlv), Status::Done,
         "203.0.113.7:4242"},
        {"v2 LOCAL without addresses", v2(0x20, 0x00, ""), Status::Done, ""},
        {"v2 LOCAL with an address block", v2(0x20, 0x11, kTcp4Block), Status::Done, ""},
        {"v2 UNSPEC", v2(0x21, 0x00, kTlv), Status::Done, ""},
        {"v2 UDP keeps the peer", v2(0x21, 0x12, kTcp4Block), Status::Done, ""},
        {"v2 the longest taken", v2(0x21, 0x11, kTcp4Block + std::string(4096 - 12, 'x')),
         Status::Done, "203.0.113.7:4242"},
        {"v2 oversized", v2(0x21, 0x11, kTcp4Block + std::string(4096 - 11, 'x')), Status::Invalid,
         ""},
        {"v2 address block short", v2(0x21, 0x11, kTcp4Block.substr(0, 11)), Status::Invalid, ""},
        {"v2 IPv6 block short", v2(0x21, 0x21, kTcp4Block), Status::Invalid, ""},
        {"v2 version 1", v2(0x11, 0x11, kTcp4Block), Status::Invalid, ""},
        {"v2 command 2", v2(0x22, 0x11, kTcp4Block), Status::Invalid, ""},
        {"v2 family 4", v2(0x21, 0x41, kTcp4Block), Status::Invalid, ""},
        {"v2 protocol 3", v2(0x21, 0x13, kTcp4Block), Status::Invalid, ""},
        {"v2 signature broken", "\r\n\r\n\0\r\nQUIX\n" + std::string(8, '\0'), Status::Invalid, ""},
    };
}

// Gives an empty string when the parser has no source, which is how the table writes a header that
// names no client, so the two compare directly.
std::string sourceOf(const ProxyHeaderParser& parser) {
    return parser.Source() ? FormatEndpoint(*parser.Source()) : "";
}

// Each header whole, cut in two at every point (the first piece a truncated header that waits
// for more), then one byte at a time, each time with a request behind it that must stay
// untaken.
TEST(ProxyHeaderParser, TakesValidHeadersInAnyPiecesAndNothingAfterThem) {
    const std::string rest = "GET / HTTP/1.1\r\n\r\n";
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string wire = c.header + rest;
        {
            ProxyHeaderParser parser;
            auto step = parser.Take(wire);
            // A failed ASSERT ends the whole test, so the rows after a mismatch are not run.
            ASSERT_EQ(step.status, c.status);
            if (c.status == Status::Done) {
                EXPECT_EQ(step.used, c.header.size());
                EXPECT_EQ(sourceOf(parser), c.source);
            }
        }
        // Runs from 1 to one short of the length, so that both pieces hold at least one header
        // byte. Each cut needs a fresh parser, since a parser keeps what it has taken.
        for (std::size_t cut = 1; cut < c.header.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            ProxyHeaderParser parser;
            auto first = parser.Take(std::string_view(wire).substr(0, cut));
            if (first.status == Status::Invalid) {
                // Garbage is refused as soon as it shows; only invalid headers may show it.
                ASSERT_EQ(c.status, Status::Invalid);
                // Longer cuts begin with the bytes just refused, so they would show nothing new.
                break;
            }
            ASSERT_EQ(first.status, Status::More);
            // A parser that waits has taken everything it was given, so the caller need not offer
            // those bytes again.
            ASSERT_EQ(first.used, cut);
            auto second = parser.Take(std::string_view(wire).substr(cut));
            ASSERT_EQ(second.status, c.status);
            if (c.status == Status::Done) {
                // The count is per call, not a running total: for the 15 bytes of the short
                // UNKNOWN header cut at 4, the second call must report 11.
                EXPECT_EQ(second.used, c.header.size() - cut);
                EXPECT_EQ(sourceOf(parser), c.source);
            }
        }
        ProxyHeaderParser parser;
        std::size_t offset = 0;
        Status status = Status::More;
        // The bound on the offset ends the loop for a parser that still asks for more when the
        // request is used up; the status check below then fails.
        while (status == Status::More && offset < wire.size()) {
            auto step = parser.Take(std::string_view(wire).substr(offset, 1));
            status = step.status;
            offset += step.used;
        }
        EXPECT_EQ(status, c.status);
        if (c.status == Status::Done) {
            // Equality means that the verdict came with the header's last byte, not before it and
            // not after a byte of the request.
            EXPECT_EQ(offset, c.header.size());
            EXPECT_EQ(sourceOf(parser), c.source);
        }
    }
}

using testing::Client;
using testing::LoopbackServer;

// The server behind a balancer on loopback: what the handler sees as the client's address.
class ProxiedServer : public ::testing::Test {
protected:
    // The text must be a valid comma-separated list of ranges, since the parsed result is
    // dereferenced unchecked.
    static limits::Limits proxiedFrom(const char* ranges) {
        limits::Limits l = testing::ClientLimits(std::chrono::seconds(30));
        l.proxyProtocolFrom = *cidr::Ranges::Parse(ranges);
        return l;
    }
    // Sends back the address the server attributes to the client, so that a test can read it from
    // the reply body.
    static Handler echoRemote() {
        return [](const Request& request, Response& response) -> asio::awaitable<void> {
            response.status = 200;
            response.body = Body::Of(std::string(request.remoteAddress));
            co_return;
        };
    }
};

TEST_F(ProxiedServer, TheClientsAddressComesFromTheHeaderInAnyPieces) {
    // The test client connects over loopback, so this range makes it a listed balancer.
    LoopbackServer server(echoRemote(), {}, 2, proxiedFrom("127.0.0.0/8"));
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    struct Wire {
        std::string name;
        std::vector<std::string> writes;
        // Empty when the header names no client; the connection's own peer address is expected
        // then.
        std::string remote;
    };
    const std::string v1 = "PROXY TCP4 203.0.113.7 192.0.2.1 4242 443\r\n";
    // The signature and the four bytes after it make 16, so the cut at 20 below falls four bytes
    // into the source address.
    const std::string two = v2(0x21, 0x21, kTcp6Block + kTlv);
    const Wire wires[] = {
        {"v1 with the request in one write", {v1 + request}, "203.0.113.7:4242"},
        {"v1 split, then the request",
         {v1.substr(0, 9), v1.substr(9, 20), v1.substr(29), request},
         "203.0.113.7:4242"},
        {"v2 split inside its address block",
         {two.substr(0, 20), two.substr(20) + request},
         "[2001:db8::7]:4242"},
        {"v2 LOCAL keeps the balancer's address", {v2(0x20, 0x00, "") + request}, ""},
    };
    for (const Wire& w : wires) {
        SCOPED_TRACE(w.name);
        Client client(server.Port());
        // TCP may join separate writes, so the server need not see these exact pieces; the parser
        // test above covers the splits exactly.
        for (const std::string& part : w.writes) client.Send(part);
        auto response = client.Read();
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response.body(), w.remote.empty() ? client.LocalAddress() : w.remote);
        // The next request of the connection carries no header of its own.
        client.Send(request);
        // The address from the header holds for the whole connection, not only for its first
        // request.
        EXPECT_EQ(client.Read().body(), w.remote.empty() ? client.LocalAddress() : w.remote);
    }
}

TEST_F(ProxiedServer, AListedPeerWithoutAValidHeaderIsClosedUnanswered) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The sink can be called from the server's threads while the test searches the lines, hence
    // the mutex.
    log::SetSinkForTest([&](std::string_view line) {
        std::lock_guard held(mutex);
        lines.emplace_back(line);
    });
    const log::Level level = log::GetLevel();
    log::SetLevel(log::Level::Debug);
    // A short head limit, for the peer that stops in the middle of its header.
    limits::Limits limits = proxiedFrom("10.0.0.0/8,127.0.0.1");
    limits.requestHead = std::chrono::milliseconds(200);
    LoopbackServer server(echoRemote(), {}, 2, limits);
    struct Case {
        const char* wire;
        const char* reason;  // logged for it; none for a peer that stalls
    };
    // The first row does not start like a header, the second does but lacks a port, and the third
    // lacks only its CRLF, so the parser keeps waiting until the head limit ends the connection.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "no PROXY header"},
        {"PROXY TCP4 203.0.113.7 192.0.2.1 4242\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
         "invalid PROXY header"},
        {"PROXY TCP4 203.0.113.7 192.0.2.1 4242 443", nullptr},
    };
    auto logged = [&](const std::string& text) {
        std::lock_guard held(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // The counter covers the process, so each row compares its value before and after its own
    // client.
    const auto proxyClosed = [] {
        return metrics::Sum().closed[static_cast<std::size_t>(metrics::Limit::ProxyHeader)];
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        const auto closedBefore = proxyClosed();
        Client client(server.Port());
        client.Send(c.wire);
        EXPECT_TRUE(client.Closed());
        // Counted before the close; the line reaches the sink when its loop writes its lines.
        EXPECT_EQ(proxyClosed() - closedBefore, c.reason ? 1u : 0u);
        // The client's own address is part of the text, so a line logged for an earlier row does
        // not match.
        const std::string line = "http: PROXY header error from " + client.LocalAddress() + ": ";
        if (c.reason) {
            // Polls, since the line may arrive after the close; the long deadline costs time only
            // when the line is missing.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!logged(line + c.reason) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(logged(line + c.reason));
        } else {
            EXPECT_FALSE(logged(line));
        }
    }
    log::SetLevel(level);
    // The sink refers to this test's locals and must be gone before they are. The checks above are
    // EXPECTs, so a failed one still gets here.
    log::SetSinkForTest({});
}

TEST_F(ProxiedServer, AnUnlistedPeerIsServedAsItIsAndItsHeaderIsNoRequest) {
    LoopbackServer server(echoRemote(), {}, 2, proxiedFrom("10.0.0.0/8,::1"));
    Client plain(server.Port());
    plain.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(plain.Read().body(), plain.LocalAddress());
    Client proxied(server.Port());
    proxied.Send("PROXY TCP4 203.0.113.7 192.0.2.1 4242 443\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string answer = proxied.ReadToEnd();
    // The handler would echo this address if the server had believed the header.
    EXPECT_EQ(answer.find("203.0.113.7"), std::string::npos) << answer;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
}

}  // namespace
}  // namespace vesk::net
