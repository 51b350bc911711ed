/*
 * Checks range lists by parsing them and asking about single addresses, and by comparing the full
 * error text for lists that must be refused. Both tests are tables, and each failure message
 * carries the list it came from.
 */
#include "internal/cidr/cidr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::cidr {
namespace {

namespace ip = boost::asio::ip;

TEST(Ranges, ContainsExactlyTheAddressesOfItsPrefixes) {
    struct Case {
        const char* list;
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.1.2.3/8", "10.9.9.9", true},  // host bits below the prefix do not matter
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.0/25", "192.0.2.127", true},  // a prefix that ends inside a byte
        {"192.0.2.0/25", "192.0.2.128", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},  // what a dual-stack socket reports
        {"::ffff:127.0.0.0/104", "127.4.5.6", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"127.0.0.1", "::1", false},
        {"10.0.0.0/8, 2001:db8::/32 ,192.0.2.7", "192.0.2.7", true},
        {"10.0.0.0/8, 2001:db8::/32 ,192.0.2.7", "2001:db8::5", true},
        {"10.0.0.0/8, 2001:db8::/32 ,192.0.2.7", "192.0.2.6", false},
    };
    for (const Case& c : cases) {
        auto ranges = Ranges::Parse(c.list);
        // Stops here on failure, because the result is dereferenced next.
        ASSERT_TRUE(ranges) << c.list << ": " << ranges.error().message;
        EXPECT_FALSE(ranges->Empty());
        EXPECT_EQ(ranges->Contains(ip::make_address(c.address)), c.inside)
            << c.list << " / " << c.address;
    }
}

TEST(Ranges, RefusesWhatIsNotAList) {
    struct Case {
        const char* list;
        const char* named;  // the entry the error names
    };
    // The first three rows fail on an empty entry: the whole text, the part after a trailing comma
    // and the gap between two commas. In the last row a blank does not separate entries, so the
    // text is one entry whose part after the slash is too long for a prefix length.
    const Case cases[] = {
        {"", ""},
        {"10.0.0.0/8,", ""},
        {"10.0.0.0/8,,::1", ""},
        {"10.0.0.0/33", "10.0.0.0/33"},
        {"::/129", "::/129"},
        {"10.0.0.0/", "10.0.0.0/"},
        {"10.0.0.0/-1", "10.0.0.0/-1"},
        {"10.0.0.0/8x", "10.0.0.0/8x"},
        {"10.0.0.0/0008", "10.0.0.0/0008"},
        {"10.0.0.300/8", "10.0.0.300/8"},
        {"lb.example.net", "lb.example.net"},
        {"fe80::1%eth0/64", "fe80::1%eth0/64"},
        {"10.0.0.0/8 192.0.2.0/24", "10.0.0.0/8 192.0.2.0/24"},
    };
    for (const Case& c : cases) {
        auto ranges = Ranges::Parse(c.list);
        ASSERT_FALSE(ranges) << c.list;
        // Compares the whole message, so a change to its wording in Parse has to be made here too.
        EXPECT_EQ(ranges.error().message,
                  std::string("\"") + c.named +
                      "\" is not an address range (like \"10.0.0.0/8\" or \"2001:db8::/32\")")
            << c.list;
    }
}

}  // namespace
}  // namespace vesk::cidr
