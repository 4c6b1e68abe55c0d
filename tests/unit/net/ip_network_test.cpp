/*
 * These tests check CIDR parsing and containment. TryParse accepts only a strict "address/prefix"
 * text and ToString prints it canonically. Contains tests whether an address shares the network's
 * leading prefix bits, and it never matches across IPv4 and IPv6.
 */
#include "platform/net/ip_network.h"

#include <gtest/gtest.h>

#include <string>

namespace tallwick::platform::net {
namespace {

TEST(IpNetwork, Parse) {
  struct Case {
    std::string in;
    const char* canonical;  // nullptr: refused
  };
  for (const Case& c : {
           Case{"10.0.0.0/8", "10.0.0.0/8"},
           Case{"192.168.1.7/32", "192.168.1.7/32"},
           Case{"0.0.0.0/0", "0.0.0.0/0"},
           Case{"10.0.0.0/08", "10.0.0.0/8"},  // the prefix is a decimal number
           Case{"2001:DB8::/32", "2001:db8::/32"},
           Case{"2001:0db8:0000::/48", "2001:db8::/48"},
           Case{"::/0", "::/0"},
           Case{"::1/128", "::1/128"},
           Case{"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},
           // prefix bounds
           Case{"10.0.0.0/33", nullptr},
           Case{"2001:db8::/129", nullptr},
           Case{"10.0.0.0/-1", nullptr},
           Case{"10.0.0.0/+8", nullptr},
           Case{"10.0.0.0/", nullptr},
           Case{"10.0.0.0", nullptr},
           Case{"10.0.0.0/8/8", nullptr},
           Case{"10.0.0.0/99999999999", nullptr},
           Case{"10.0.0.0/0x8", nullptr},
           // bits set after the prefix
           Case{"10.0.0.1/8", nullptr},
           Case{"2001:db8::1/32", nullptr},
           Case{"10.128.0.0/8", nullptr},
           Case{"10.128.0.0/9", "10.128.0.0/9"},
           // the address part is strict
           Case{"010.0.0.0/8", nullptr},
           Case{"10.0.0/24", nullptr},
           Case{"10/8", nullptr},
           Case{"256.0.0.0/8", nullptr},
           Case{"[2001:db8::]/32", nullptr},
           Case{"fe80::%eth0/64", nullptr},
           Case{"not-an-address/8", nullptr},
           Case{"/8", nullptr},
           Case{"", nullptr},
           // white space anywhere
           Case{" 10.0.0.0/8", nullptr},
           Case{"10.0.0.0/8 ", nullptr},
           Case{"10.0.0.0 /8", nullptr},
           Case{"10.0.0.0/ 8", nullptr},
           Case{std::string("10.0.0.0\0/8", 11), nullptr},
       }) {
    // A null canonical value marks an input that must be refused.
    const auto network = IpNetwork::TryParse(c.in);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(network.has_value()) << c.in;
    } else {
      ASSERT_TRUE(network.has_value()) << c.in;
      EXPECT_EQ(network->ToString(), c.canonical);
    }
  }
}

TEST(IpNetwork, Contains) {
  struct Case {
    const char* network;
    const char* address;
    bool contains;
  };
  for (const Case& c : {
           Case{"10.0.0.0/8", "10.0.0.0", true},
           Case{"10.0.0.0/8", "10.255.255.255", true},
           Case{"10.0.0.0/8", "11.0.0.0", false},
           Case{"10.0.0.0/8", "9.255.255.255", false},
           Case{"192.168.4.0/22", "192.168.7.255", true},  // a prefix inside a byte
           Case{"192.168.4.0/22", "192.168.8.0", false},
           Case{"192.168.4.0/22", "192.168.3.255", false},
           Case{"0.0.0.0/0", "203.0.113.9", true},
           Case{"203.0.113.9/32", "203.0.113.9", true},
           Case{"203.0.113.9/32", "203.0.113.8", false},
           Case{"2001:db8::/32", "2001:db8:ffff::1", true},
           Case{"2001:db8::/32", "2001:db9::", false},
           Case{"2001:db8::/33", "2001:db8:7fff::", true},
           Case{"2001:db8::/33", "2001:db8:8000::", false},
           Case{"::/0", "::1", true},
           Case{"::1/128", "::1", true},
           Case{"::1/128", "::2", false},
           // families never mix
           Case{"0.0.0.0/0", "::1", false},
           Case{"::/0", "10.0.0.1", false},
           Case{"10.0.0.0/8", "::ffff:10.0.0.1", false},
       }) {
    const auto network = IpNetwork::TryParse(c.network);
    const auto address = IpAddress::TryParse(c.address);
    // Both texts must parse, or the row itself is wrong and the comparison is skipped.
    ASSERT_TRUE(network && address) << c.network << " " << c.address;
    EXPECT_EQ(network->Contains(*address), c.contains) << c.network << " " << c.address;
  }
}

}  // namespace
}  // namespace tallwick::platform::net
