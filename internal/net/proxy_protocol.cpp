/*
 * Strips the PROXY header from a connection and learns the client's address from it.
 * TakeProxyHeader peeks at the waiting bytes, feeds them to the parser, then removes from the
 * socket just as many as the parser used, and repeats until the header is complete or invalid. The
 * parser is a state machine: it detects the version by its signature, then either collects a text
 * line or reads a 16-byte fixed part followed by a body of announced length. Its buffer and
 * counters persist between calls, so a header may be cut at any byte.
 */
#include "internal/net/proxy_protocol.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "internal/log/log.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/net/address.hpp"

namespace vesk::net {

namespace {

namespace ip = asio::ip;

constexpr std::string_view kV1Prefix = "PROXY ";
// The length is given because the signature contains a zero byte, at which a plain C string would
// end.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
// The 12 signature bytes, one for version and command, one for family, and two for the length of
// the rest.
constexpr std::size_t kV2Fixed = 16;

// The words of a version 1 line, split at single spaces; an empty word (two spaces, a space
// at an end) makes the line invalid.
std::size_t splitWords(std::string_view line, std::string_view* words, std::size_t most) {
    std::size_t count = 0;
    while (count < most) {
        const std::size_t space = line.find(' ');
        // Without a further space `space` is npos and substr takes the whole rest as the last
        // word. An empty word is still counted; the address and port conversions refuse it.
        words[count++] = line.substr(0, space);
        if (space == std::string_view::npos) return count;
        line.remove_prefix(space + 1);
    }
    return most + 1;  // more words than any valid line has
}

// A port in decimal, 0 to 65535, without leading zeros.
std::optional<std::uint16_t> portOf(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit, so `end` exposes a text like "80x", and for an
    // unsigned value it takes no minus sign. A lone "0" passes the leading-zero test because of
    // the size check.
    if (text.empty() || text.size() > 5 || ec != std::errc() || end != text.data() + text.size() ||
        value > 65535 || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The family comes from the line's protocol word, so an IPv6 address on a TCP4 line is refused.
std::optional<ip::address> addressOf(std::string_view text, bool v6) {
    boost::system::error_code ec;
    const std::string owned(text);
    if (owned.find('%') != std::string::npos) return std::nullopt;  // no zones on the wire
    if (v6) {
        auto a = ip::make_address_v6(owned, ec);
        if (ec) return std::nullopt;
        return ip::address(a);
    }
    auto a = ip::make_address_v4(owned, ec);
    if (ec) return std::nullopt;
    return ip::address(a);
}

std::uint16_t bigEndian16(const char* p) {
    // The casts come first because char may be signed, and a byte above 0x7f would otherwise
    // spread its sign bits over the result. Bytes 0x01 0xBB give 443.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                      static_cast<unsigned char>(p[1]));
}

}  // namespace

ProxyHeaderParser::Step ProxyHeaderParser::Take(std::string_view data) {
    constexpr Step kInvalid{Status::Invalid, 0};
    std::size_t i = 0;
    while (i < data.size()) {
        switch (mode_) {
            case Mode::Detect: {
                buffer_[size_++] = data[i++];
                const std::string_view got(buffer_, size_);
                // What has arrived so far must be a prefix of one signature: "PRO" waits for more,
                // "PRX" fails at its third byte. The first byte already separates the two
                // versions.
                if (kV2Signature.starts_with(got)) {
                    if (size_ == kV2Signature.size()) mode_ = Mode::V2Fixed;
                } else if (kV1Prefix.starts_with(got)) {
                    if (size_ == kV1Prefix.size()) mode_ = Mode::V1;
                } else {
                    return kInvalid;
                }
                break;
            }
            case Mode::V1: {
                if (size_ == kMaxV1) return kInvalid;  // no CRLF within the longest line
                const char c = data[i++];
                buffer_[size_++] = c;
                // The prefix is already in the buffer, so there is a previous byte even for the
                // first one taken here.
                const bool afterCr = buffer_[size_ - 2] == '\r';
                if (c == '\n') {
                    if (!afterCr || !finishV1()) return kInvalid;
                    return {Status::Done, i};
                }
                if (afterCr) return kInvalid;  // a CR that does not end the line
                break;
            }
            case Mode::V2Fixed:
                buffer_[size_++] = data[i++];
                if (size_ == kV2Fixed) {
                    if (!startV2Body()) return kInvalid;
                    // A body of length 0 ends here. Going on to V2Body would wait for another
                    // byte, and that one belongs to what follows the header.
                    if (remaining_ == 0) return {Status::Done, i};
                    mode_ = Mode::V2Body;
                }
                break;
            case Mode::V2Body:
                // Address bytes are stored one at a time, as they may be split between calls; the
                // rest of the body is skipped in one stride and never stored, which is why the
                // buffer can be far smaller than kMaxV2.
                if (size_ < kV2Fixed + addressBytes_) {
                    buffer_[size_++] = data[i++];
                    --remaining_;
                    if (size_ == kV2Fixed + addressBytes_) readV2Address();
                } else {
                    const std::size_t skip = std::min(remaining_, data.size() - i);
                    i += skip;
                    remaining_ -= skip;
                }
                if (remaining_ == 0) return {Status::Done, i};
                break;
        }
    }
    return {Status::More, i};
}

// Called only once the CRLF is in the buffer, so the subtraction below cannot go under zero. The
// destination address and port are parsed just to validate the line; only the source is kept.
bool ProxyHeaderParser::finishV1() {
    // The line without "PROXY " and the CRLF.
    const std::string_view line(buffer_ + kV1Prefix.size(), size_ - kV1Prefix.size() - 2);
    // The rest of an UNKNOWN line is the sender's business.
    if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return true;
    std::string_view words[5];
    if (splitWords(line, words, 5) != 5) return false;
    const bool v6 = words[0] == "TCP6";
    if (!v6 && words[0] != "TCP4") return false;
    auto source = addressOf(words[1], v6);
    auto destination = addressOf(words[2], v6);
    auto sourcePort = portOf(words[3]);
    auto destinationPort = portOf(words[4]);
    if (!source || !destination || !sourcePort || !destinationPort) return false;
    source_ = ip::tcp::endpoint(*source, *sourcePort);
    return true;
}

bool ProxyHeaderParser::startV2Body() {
    const auto versionCommand = static_cast<unsigned char>(buffer_[12]);
    const auto family = static_cast<unsigned char>(buffer_[13]);
    if ((versionCommand >> 4) != 2) return false;
    const unsigned command = versionCommand & 0x0f;
    // Each half of the two bytes is checked against the values the format defines, so an unknown
    // command or family is invalid and not skipped.
    if (command > 1 || (family >> 4) > 3 || (family & 0x0f) > 2) return false;
    const std::size_t length = bigEndian16(buffer_ + 14);
    if (kV2Fixed + length > kMaxV2) return false;
    // A LOCAL header (the balancer's own health check) and other families keep the
    // connection's own addresses; their address block is skipped like the TLVs.
    addressBytes_ = 0;
    // Two addresses and two ports: 4+4+2+2 bytes for TCP over IPv4, and 16+16+2+2 for TCP over
    // IPv6 below.
    if (command == 1 && family == 0x11) addressBytes_ = 12;
    if (command == 1 && family == 0x21) addressBytes_ = 36;
    // A longer body is fine: with length 20 and an IPv4 block, 12 bytes are read and 8 skipped.
    if (length < addressBytes_) return false;
    remaining_ = length;
    return true;
}

// Runs only for a block of 12 or 36 bytes, once all of it is buffered. The source address comes
// first and the source port follows both addresses, hence offset 8 (4+4) or 32 (16+16).
void ProxyHeaderParser::readV2Address() {
    const char* block = buffer_ + kV2Fixed;
    if (addressBytes_ == 12) {
        ip::address_v4::bytes_type bytes;
        std::copy_n(reinterpret_cast<const unsigned char*>(block), 4, bytes.begin());
        source_ = ip::tcp::endpoint(ip::address_v4(bytes), bigEndian16(block + 8));
    } else {
        ip::address_v6::bytes_type bytes;
        std::copy_n(reinterpret_cast<const unsigned char*>(block), 16, bytes.begin());
        source_ = ip::tcp::endpoint(ip::address_v6(bytes), bigEndian16(block + 32));
    }
}

bool ProxyHeaderExpected(TcpSocket& socket, const ConnectionWatch& watch) {
    const cidr::Ranges& from = watch.ProxyProtocolFrom();
    if (from.Empty()) return false;
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    // If the peer's address cannot be read, a header is demanded, so that the first bytes are not
    // taken for the client's own by default.
    return ec || from.Contains(peer.address());
}

asio::awaitable<bool> TakeProxyHeader(TcpSocket& socket, std::string& remote) {
    ProxyHeaderParser parser;
    // The header is peeked at, and only its own bytes are then taken off the socket: what
    // follows it stays for the TLS handshake or the request reader.
    std::array<char, 512> peeked;
    boost::system::error_code ec;
    // In non-blocking mode an empty socket gives would_block, and the coroutine can wait without
    // holding up its loop's thread.
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    for (;;) {
        std::size_t n = socket.receive(asio::buffer(peeked), TcpSocket::message_peek, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // Waits for readability without taking any bytes; the next round peeks again.
            auto [wec] = co_await socket.async_wait(TcpSocket::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
            if (wec) co_return false;  // closed by the time limit, or failed
            continue;
        }
        if (ec || n == 0) co_return false;
        const ProxyHeaderParser::Step step = parser.Take({peeked.data(), n});
        if (step.status == ProxyHeaderParser::Status::Invalid) {
            log::Debug("http: PROXY header error from {}: {}", remote,
                       parser.Begun() ? "invalid PROXY header" : "no PROXY header");
            metrics::CountClosed(metrics::Limit::ProxyHeader);
            co_return false;
        }
        // Exactly the header's bytes are removed: if 512 were peeked and 40 used, 472 stay in the
        // socket. After More the whole piece must go too, or the next peek would feed the same
        // bytes to the parser twice. The peek buffer can be overwritten, as the parser keeps its
        // own copy of what it needs.
        for (std::size_t left = step.used; left > 0; left -= n) {
            n = socket.receive(asio::buffer(peeked.data(), left), 0, ec);
            if (ec || n == 0) co_return false;
        }
        if (step.status == ProxyHeaderParser::Status::Done) {
            // Without a source `remote` keeps the text the caller passed in.
            if (parser.Source()) remote = FormatEndpoint(*parser.Source());
            co_return true;
        }
    }
}

}  // namespace vesk::net
