/*
 * Turns a comma-separated list into 16-byte prefixes and tests addresses against them. Ranges and
 * tested addresses both pass through bytesOf, which puts IPv4 into its IPv4-mapped IPv6 form, so
 * one comparison serves both families. Parsing stops at the first bad entry and then returns no
 * ranges at all.
 */
#include "internal/cidr/cidr.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>

namespace vesk::cidr {

namespace {

namespace ip = boost::asio::ip;

std::array<std::uint8_t, 16> bytesOf(const ip::address& address) {
    if (address.is_v4()) {
        return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
    }
    return address.to_v6().to_bytes();
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                unsigned bits) {
    const unsigned whole = bits / 8;
    for (unsigned i = 0; i < whole; ++i) {
        if (a[i] != b[i]) return false;
    }
    const unsigned rest = bits % 8;
    // Also keeps a[16] from being read when bits is 128 and all sixteen bytes have been compared.
    if (rest == 0) return true;
    // The shift is done in int and the cast drops the high part: with a rest of 1, 0x7f80 becomes
    // 0x80.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

Result<Ranges> Ranges::Parse(std::string_view text) {
    Ranges out;
    // The body runs before the end is tested, so empty text, or nothing after a last comma, is
    // still read as an entry and refused.
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = trimmed(text.substr(0, comma));
        auto invalid = [&] {
            return Fail(fmt::format(
                "\"{}\" is not an address range (like \"10.0.0.0/8\" or \"2001:db8::/32\")",
                entry));
        };
        const std::size_t slash = entry.find('/');
        boost::system::error_code ec;
        // The address part has no zone: a range of one interface's link-local addresses is
        // not something a balancer's address list needs.
        const std::string addressText(entry.substr(0, slash));
        const ip::address address = ip::make_address(addressText, ec);
        if (ec || addressText.find('%') != std::string::npos) return invalid();
        const unsigned width = address.is_v4() ? 32 : 128;
        // Stays at the full width when there is no slash, which makes a bare address a single
        // host.
        unsigned bits = width;
        if (slash != std::string_view::npos) {
            const std::string_view digits = entry.substr(slash + 1);
            auto [end, parsed] =
                std::from_chars(digits.data(), digits.data() + digits.size(), bits);
            // All the digits must be consumed, which refuses "8x"; the limit of three refuses
            // "0008" although its value would fit.
            if (digits.empty() || digits.size() > 3 || parsed != std::errc() ||
                end != digits.data() + digits.size() || bits > width) {
                return invalid();
            }
        }
        // The mapped form puts 96 fixed bits before an IPv4 address, so /8 is stored as 104. Bits
        // below the prefix are stored as given and ignored when comparing.
        out.ranges_.push_back({bytesOf(address), address.is_v4() ? bits + 96 : bits});
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// An empty list contains nothing. An IPv4 /0 is stored as 96 bits, so it matches every IPv4
// address but not plain IPv6 ones.
bool Ranges::Contains(const ip::address& address) const {
    const auto bytes = bytesOf(address);
    for (const Range& range : ranges_) {
        if (samePrefix(range.bytes, bytes, range.bits)) return true;
    }
    return false;
}

}  // namespace vesk::cidr
