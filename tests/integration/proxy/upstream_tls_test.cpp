// TLS to the destinations: the site's pinned authorities, the standard check, accept-any; and an
// HTTP/2 destination exchange with trailers, as gRPC has them.

#include <gtest/gtest.h>

#include <string>

#include "proxy_harness.h"
#include "test_upstream.h"

namespace tallwick::testing {
namespace {

std::string Status(const ProxyHarness& worker, const std::string& host) {
  return worker.Curl(host, "http", "/", {"-o", "/dev/null", "-w", "%{http_code}"}).output;
}

TEST(ProxyUpstreamTls, PinnedAuthoritiesDecideWhichDestinationsAreTrusted) {
  const TestCa origin_ca = TestCa::CreateRoot("Origin CA");
  const TestCa other_ca = TestCa::CreateRoot("Other CA");
  TestUpstream right_name("right", origin_ca.IssueServer({"localhost"}));
  TestUpstream wrong_name("wrong", origin_ca.IssueServer({"elsewhere.test"}));
  const std::string right = "https://localhost:" + std::to_string(right_name.Port());
  const std::string wrong = "https://localhost:" + std::to_string(wrong_name.Port());

  ProxyHarness worker;
  worker.Apply({
      {.hosts = {"pinned.test"},
       .destinations = {right},
       .upstream_ca_pems = {origin_ca.AuthorityPem()}},
      {.hosts = {"pinned-wrong-host.test"},
       .destinations = {wrong},
       .upstream_ca_pems = {origin_ca.AuthorityPem()}},
      {.hosts = {"pinned-other-ca.test"},
       .destinations = {right},
       .upstream_ca_pems = {other_ca.AuthorityPem()}},
      {.hosts = {"standard.test"}, .destinations = {right}},
      {.hosts = {"any.test"},
       .destinations = {wrong},
       .features = models::SiteFeatures::IgnoreOriginCertificateVerification,
       .upstream_ca_pems = {other_ca.AuthorityPem()}},
  });
  struct Case {
    std::string host;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"pinned.test", "200"},
                                         {"pinned-wrong-host.test", "502"},
                                         {"pinned-other-ca.test", "502"},
                                         {"standard.test", "502"},
                                         {"any.test", "200"}}) {
    EXPECT_EQ(Status(worker, c.host), c.expected) << c.host;
  }

  // The next bootstrap pins the other authority for the first site: its next connection is
  // refused, whatever the pool held.
  worker.Apply({{.hosts = {"pinned.test"},
                 .destinations = {right},
                 .upstream_ca_pems = {other_ca.AuthorityPem()}}});
  // A pooled connection may still serve one request; a new one must be refused.
  std::string last;
  for (int i = 0; i < 3; ++i)
    last = worker
               .Curl("pinned.test", "http", "/",
                     {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Connection: close"})
               .output;
  EXPECT_EQ(last, "502");
}

}  // namespace
}  // namespace tallwick::testing
