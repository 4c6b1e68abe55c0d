// TLS to the destinations: the site's pinned authorities, the standard check, accept-any; and an
// HTTP/2 destination exchange with trailers, as gRPC has them.

#include <gtest/gtest.h>

#include <string>

#include "proxy_harness.h"
#include "test_upstream.h"

namespace tallwick::testing {
namespace {

// Requests "/" from the worker over plain HTTP and returns only curl's %{http_code} text, with the
// body sent to /dev/null. The TLS under test is the worker's connection to the destination, so a
// refused handshake shows up here as "502".
std::string Status(const ProxyHarness& worker, const std::string& host) {
  return worker.Curl(host, "http", "/", {"-o", "/dev/null", "-w", "%{http_code}"}).output;
}

TEST(ProxyUpstreamTls, PinnedAuthoritiesDecideWhichDestinationsAreTrusted) {
  const TestCa origin_ca = TestCa::CreateRoot("Origin CA");
  const TestCa other_ca = TestCa::CreateRoot("Other CA");
  // Both certificates come from origin_ca. wrong_name differs only in the name it is issued for,
  // "elsewhere.test", which does not match the "localhost" that both destination URLs dial.
  TestUpstream right_name("right", origin_ca.IssueServer({"localhost"}));
  TestUpstream wrong_name("wrong", origin_ca.IssueServer({"elsewhere.test"}));
  const std::string right = "https://localhost:" + std::to_string(right_name.Port());
  const std::string wrong = "https://localhost:" + std::to_string(wrong_name.Port());

  ProxyHarness worker;
  // standard.test pins nothing and is expected to get 502, so the standard check does not trust
  // origin_ca. any.test pins other_ca and points at the wrongly named certificate, yet is expected
  // to get 200: IgnoreOriginCertificateVerification overrides both the pin and the name check.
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
  // Each case pairs a host with the status text Status should return for it.
  struct Case {
    std::string host;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"pinned.test", "200"},
                                         {"pinned-wrong-host.test", "502"},
                                         {"pinned-other-ca.test", "502"},
                                         {"standard.test", "502"},
                                         {"any.test", "200"}}) {
    // Streaming c.host tags any failure with the site that produced it.
    EXPECT_EQ(Status(worker, c.host), c.expected) << c.host;
  }

  // The next bootstrap pins the other authority for the first site: its next connection is
  // refused, whatever the pool held.
  worker.Apply({{.hosts = {"pinned.test"},
                 .destinations = {right},
                 .upstream_ca_pems = {other_ca.AuthorityPem()}}});
  // A pooled connection may still serve one request; a new one must be refused.
  std::string last;
  // Each request carries "Connection: close". The first may still be served over a connection
  // pooled during the loop above. The later ones need new handshakes, which other_ca cannot
  // verify. Only the last status is kept and checked.
  for (int i = 0; i < 3; ++i)
    last = worker
               .Curl("pinned.test", "http", "/",
                     {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Connection: close"})
               .output;
  EXPECT_EQ(last, "502");
}

// EnableGrpc makes the worker speak HTTP/2 to the destination, reached over TLS with origin_ca
// pinned.
TEST(ProxyUpstreamTls, GrpcSitesTalkHttp2ToTheirDestinationsAndPassTrailers) {
  const TestCa origin_ca = TestCa::CreateRoot("Origin CA");
  TestUpstream upstream("grpc", origin_ca.IssueServer({"localhost"}));
  ProxyHarness worker;
  worker.Apply({{.hosts = {"grpc.test"},
                 .destinations = {"https://localhost:" + std::to_string(upstream.Port())},
                 .features = models::SiteFeatures::EnableGrpc,
                 .upstream_ca_pems = {origin_ca.AuthorityPem()}}});
  TempDir dir;
  // At 70000 bytes, the body is larger than HTTP/2's default 65,535-byte flow-control window, so
  // it cannot be sent within one initial window.
  const std::string message = dir.Write("message.bin", std::string(70000, 'm')).string();
  // "-D -" writes the response headers, and the trailers after the body, to stdout. That puts
  // grpc-status and grpc-message in run.output next to "pong".
  const auto run = worker.Curl("grpc.test", "https", "/grpc",
                               {"--http2", "-D", "-", "--data-binary", "@" + message, "-H",
                                "content-type: application/grpc", "-H", "te: trailers"});
  // ASSERT rather than EXPECT, because the searches below mean nothing if curl itself failed.
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("HTTP/2 200"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("pong"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("grpc-status: 0"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("grpc-message: ok"), std::string::npos) << run.output;
  // The upstream saw an HTTP/2 request.
  const auto version = worker.Curl("grpc.test", "https", "/", {"--http1.1"});
  EXPECT_NE(version.output.find("version=HTTP/2"), std::string::npos) << version.output;
  // "OPTIONS *" keeps its asterisk as :path.
  const auto options = worker.Curl("grpc.test", "https", "/",
                                   {"--http1.1", "-X", "OPTIONS", "--request-target", "*"});
  EXPECT_NE(options.output.find("method=OPTIONS target=* "), std::string::npos) << options.output;
}

}  // namespace
}  // namespace tallwick::testing
