/*
 * Checks MatchesHostName and MatchesIpAddress against certificates from a throwaway TestCa. DNS
 * names match case-insensitively with at most one trailing dot, and a wildcard stands for exactly
 * one whole leftmost label. The common name counts only when the certificate has no DNS names. IP
 * addresses are compared by value, so different spellings of one address match.
 */
#include "platform/crypto/host_name_check.h"

#include <gtest/gtest.h>

#include "fixtures/test_ca.h"
#include "platform/crypto/certificate_builder.h"

namespace tallwick::platform::crypto {
namespace {

using testing::LeafOptions;
using testing::TestCa;

TEST(HostNameCheck, DnsNamesAndWildcards) {
  const TestCa ca = TestCa::CreateRoot();
  const Certificate c = ca.IssueServer({"api.example.com", "*.apps.example.com"});
  struct Case {
    const char* host;
    bool matches;
  };
  // A doubled trailing dot and an empty host never match.
  for (const Case& k : {
           Case{"api.example.com", true},
           Case{"API.Example.COM", true},
           Case{"api.example.com.", true},
           Case{"x.apps.example.com", true},
           Case{"apps.example.com", false},      // the wildcard needs a label
           Case{"a.b.apps.example.com", false},  // and covers only one
           Case{"example.com", false},
           Case{"api.example.com..", false},
           Case{"", false},
       }) {
    EXPECT_EQ(MatchesHostName(c, k.host), k.matches) << k.host;
  }
}

TEST(HostNameCheck, PartialWildcardsAreNotHonoured) {
  const TestCa ca = TestCa::CreateRoot();
  const Certificate c = ca.IssueServer({"f*.example.com"});
  EXPECT_FALSE(MatchesHostName(c, "foo.example.com"));
}

TEST(HostNameCheck, CommonNameCountsOnlyWithoutDnsNames) {
  const TestCa ca = TestCa::CreateRoot();
  LeafOptions options;
  options.common_name = "cn-only.example.com";
  EXPECT_TRUE(MatchesHostName(ca.Issue(options), "cn-only.example.com"));
  // Adding any DNS name stops the common name from counting.
  options.dns_names = {"san.example.com"};
  EXPECT_FALSE(MatchesHostName(ca.Issue(options), "cn-only.example.com"));
}

TEST(HostNameCheck, IpAddresses) {
  const TestCa ca = TestCa::CreateRoot();
  LeafOptions options;
  options.dns_names = {"10.0.0.1.example"};
  options.ip_addresses = {"10.0.0.1", "::1"};
  const Certificate c = ca.Issue(options);
  EXPECT_TRUE(MatchesIpAddress(c, "10.0.0.1"));
  // The fully written form matches the "::1" stored above.
  EXPECT_TRUE(MatchesIpAddress(c, "0:0:0:0:0:0:0:1"));
  EXPECT_FALSE(MatchesIpAddress(c, "10.0.0.2"));
  EXPECT_FALSE(MatchesIpAddress(c, "not an address"));
  EXPECT_FALSE(MatchesHostName(c, "10.0.0.1"));  // an address is not a DNS name
}

}  // namespace
}  // namespace tallwick::platform::crypto
