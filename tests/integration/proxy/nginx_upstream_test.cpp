// nginx as the destination: over plain HTTP with keep-alive connections that nginx closes after
// its request limit, over HTTPS with pinned authorities, and over HTTP/2.

#include "nginx_upstream.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy_harness.h"
#include "raw_client.h"

namespace tallwick::testing {
namespace {

// Substring test behind every expectation in this file; an empty `part` would match any text.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ProxyToNginx, ForwardsOverPlainHttpAndSurvivesNginxClosingKeepAliveConnections) {
  // Skipped rather than failed, so the suite still passes where nginx is missing.
  if (!NginxUpstream::Available()) GTEST_SKIP() << "nginx is not installed";
  const TestCa ca = TestCa::CreateRoot("Origin CA");
  // The certificate is only used by nginx's HTTPS port; this test reaches nginx over its plain
  // HTTP port.
  NginxUpstream nginx(ca.IssueServer({"localhost"}));
  ProxyHarness worker;
  worker.Apply({{.hosts = {"app.test"},
                 .destinations = {"http://127.0.0.1:" + std::to_string(nginx.HttpPort())}}});

  const auto run =
      worker.Curl("app.test", "http", "/a/b?c=d", {"-H", "X-Forwarded-For: 198.51.100.9"});
  EXPECT_TRUE(Contains(run.output, "nginx host=app.test:" + std::to_string(worker.HttpPort()) +
                                       " xff=198.51.100.9, 127.0.0.1 proto=http xhost=app.test:" +
                                       std::to_string(worker.HttpPort()) +
                                       " uri=/a/b?c=d protocol=HTTP/1.1 run=" + nginx.RunToken()))
      << run.output;

  // nginx ends each upstream connection after 100 requests; none of ours may fail for it.
  KeepAliveClient client(worker.HttpPort());
  int ok = 0;
  // Each failed request counts 0, so `ok` counts only 200s. With nginx's limit of 100 requests per
  // upstream connection, 450 requests on one client connection outlive at least four upstream
  // connections that nginx closes.
  for (int i = 0; i < 450; ++i)
    ok += client.Get("app.test", "/n/" + std::to_string(i)) == 200 ? 1 : 0;
  EXPECT_EQ(ok, 450);
}

TEST(ProxyToNginx, ForwardsOverHttpsWithPinnedAuthorities) {
  if (!NginxUpstream::Available()) GTEST_SKIP() << "nginx is not installed";
  const TestCa ca = TestCa::CreateRoot("Origin CA");
  NginxUpstream nginx(ca.IssueServer({"localhost"}));
  const std::string https = "https://localhost:" + std::to_string(nginx.HttpsPort());
  ProxyHarness worker;
  // Both sites pin the authority that issued nginx's "localhost" certificate, so the worker
  // accepts it on the HTTPS port.
  worker.Apply(
      {{.hosts = {"tls.test"}, .destinations = {https}, .upstream_ca_pems = {ca.AuthorityPem()}},
       {.hosts = {"h2.test"},
        .destinations = {https},
        .features = models::SiteFeatures::EnableGrpc,
        .upstream_ca_pems = {ca.AuthorityPem()}}});
  // curl speaks HTTP/2 to the worker, yet nginx reports HTTP/1.1, so a site without the gRPC
  // feature reaches its destination over HTTP/1.1.
  const auto tls = worker.Curl("tls.test", "https", "/x", {"--http2"});
  EXPECT_TRUE(Contains(tls.output, "uri=/x protocol=HTTP/1.1 run=" + nginx.RunToken()))
      << tls.output;
  // With EnableGrpc the same destination sees HTTP/2.0.
  const auto h2 = worker.Curl("h2.test", "https", "/y");
  EXPECT_TRUE(Contains(h2.output, "uri=/y protocol=HTTP/2.0 run=" + nginx.RunToken())) << h2.output;
}

}  // namespace
}  // namespace tallwick::testing
