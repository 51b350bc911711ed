#pragma once

// Lists of address ranges, as operators write them ("10.0.0.0/8,2001:db8::/32,192.0.2.7"), and
// the test whether an address falls in one.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/error/error.hpp"

namespace vesk::cidr {

class Ranges {
public:
    // Comma-separated ranges, each an IPv4 or IPv6 address with an optional prefix length (a
    // bare address is that one host); blanks around an entry are allowed, an empty entry is
    // not. Bits below the prefix may be set ("10.1.2.3/8" is 10.0.0.0/8). The error names the
    // first entry that is not a range.
    static Result<Ranges> Parse(std::string_view text);

    // Whether `address` is in one of the ranges. IPv4 addresses and their IPv4-mapped IPv6
    // forms are the same address, as a dual-stack socket reports either.
    bool Contains(const boost::asio::ip::address& address) const;
    bool Empty() const { return ranges_.empty(); }

private:
    struct Range {
        std::array<std::uint8_t, 16> bytes;  // IPv4 as IPv4-mapped IPv6
        unsigned bits;
    };
    std::vector<Range> ranges_;
};

}  // namespace vesk::cidr
