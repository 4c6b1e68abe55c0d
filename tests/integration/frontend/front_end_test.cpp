// The worker's front end with real clients: per-SNI certificates, ALPN and TLS versions, the host
// guard's answers over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include "fixtures/fake_acme_endpoint.h"
#include "front_end_harness.h"

namespace tallwick::testing {
namespace {

using models::SiteFeatures;

std::string Port(std::uint16_t p) {
  return std::to_string(p);
}

class FrontEndTest : public ::testing::Test {
 protected:
  FrontEndTest() { acme_.SetKeyAuthorization("t", "t.key"); }

  FrontEndHarness::Run Curl(const std::string& host, const std::string& path,
                            std::vector<std::string> extra = {}, bool https = true) {
    return fe_.Curl(host, path, std::move(extra), https);
  }

  FrontEndHarness::Run SClient(std::vector<std::string> args) {
    std::vector<std::string> full{"s_client", "-connect", "127.0.0.1:" + Port(fe_.HttpsPort())};
    full.insert(full.end(), args.begin(), args.end());
    // s_client reads stdin; an empty file ends it after the handshake.
    return fe_.Command("/bin/sh", {"-c", "/usr/bin/openssl " + Join(full) + " </dev/null"});
  }

  static std::string Join(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts)
      s += (s.empty() ? "" : " ") + p;
    return s;
  }

  static bool Contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
  }

  FrontEndHarness fe_;
  FakeAcmeEndpoint acme_{fe_.Controller()};  // the challenge relay's controller knows token "t"
};

TEST_F(FrontEndTest, BoundCertificatesWithHttp11AndHttp2ByAlpn) {
  fe_.Apply({{.hosts = {"h1.example"}},
             {.hosts = {"h2.example"}, .features = SiteFeatures::EnableHttp2},
             {.hosts = {"*.wild.example"}, .features = SiteFeatures::EnableGrpc}});
  const auto h1 = Curl("h1.example", "/x");
  EXPECT_EQ(h1.exit_code, 0) << h1.output;
  EXPECT_TRUE(
      Contains(h1.output, "host=h1.example:" + Port(fe_.HttpsPort()) + " path=/x version=HTTP/1.1"))
      << h1.output;
  EXPECT_TRUE(Contains(h1.output, "\n200 1.1")) << h1.output;

  const auto h2 = Curl("h2.example", "/y", {"--http2"});
  EXPECT_TRUE(Contains(h2.output, "version=HTTP/2")) << h2.output;
  EXPECT_TRUE(Contains(h2.output, "\n200 2")) << h2.output;

  // HTTP/2 is not offered to a site without it: curl falls back to HTTP/1.1.
  EXPECT_TRUE(Contains(Curl("h1.example", "/", {"--http2"}).output, "\n200 1.1"));
  // A wildcard bundle and a wildcard site with gRPC: its certificate, and h2.
  const auto wild = Curl("api.wild.example", "/", {"--http2"});
  EXPECT_TRUE(Contains(wild.output, "\n200 2")) << wild.output;
}

TEST_F(FrontEndTest, DefaultCertificateWithoutSniOrForUnknownNames) {
  fe_.Apply({{.hosts = {"h2.example"}, .features = SiteFeatures::EnableHttp2}});
  const auto no_sni = SClient({"-noservername", "-alpn", "h2,http/1.1"});
  EXPECT_TRUE(Contains(no_sni.output, "CN = tallwick-worker-default-binding")) << no_sni.output;
  EXPECT_TRUE(Contains(no_sni.output, "ALPN protocol: http/1.1")) << no_sni.output;
  const auto unknown = SClient({"-servername", "unknown.example", "-alpn", "h2,http/1.1"});
  EXPECT_TRUE(Contains(unknown.output, "CN = tallwick-worker-default-binding")) << unknown.output;
  const auto known = SClient({"-servername", "h2.example", "-alpn", "h2,http/1.1"});
  EXPECT_TRUE(Contains(known.output, "CN = h2.example")) << known.output;
  EXPECT_TRUE(Contains(known.output, "ALPN protocol: h2")) << known.output;
}

TEST_F(FrontEndTest, Tls13OnlySitesRefuseTls12) {
  fe_.Apply({{.hosts = {"strict.example"}, .features = SiteFeatures::RequireTls13},
             {.hosts = {"lenient.example"}}});
  const auto refused = SClient({"-servername", "strict.example", "-tls1_2"});
  EXPECT_NE(refused.exit_code, 0) << refused.output;
  EXPECT_TRUE(Contains(refused.output, "alert protocol version")) << refused.output;
  const auto tls13 = SClient({"-servername", "strict.example", "-tls1_3"});
  EXPECT_TRUE(Contains(tls13.output, "TLSv1.3")) << tls13.output;
  const auto lenient = SClient({"-servername", "lenient.example", "-tls1_2"});
  EXPECT_EQ(lenient.exit_code, 0) << lenient.output;
  EXPECT_TRUE(Contains(lenient.output, "TLSv1.2")) << lenient.output;
}

TEST_F(FrontEndTest, HostGuardAnswersOverRealClients) {
  fe_.Apply({{.hosts = {"shop.example"}},
             {.hosts = {"secure.example"}, .features = SiteFeatures::RequireHttps}});
  // No SNI (by IP address): 421 with an empty body.
  const auto by_ip =
      fe_.Command("/usr/bin/curl", {"-sk", "-w", "%{http_code}:%{size_download}",
                                    "https://127.0.0.1:" + Port(fe_.HttpsPort()) + "/"});
  EXPECT_EQ(by_ip.output, "421:0");
  // SNI and Host differ: 421.
  EXPECT_TRUE(
      Contains(Curl("shop.example", "/", {"-H", "Host: other.example"}).output, "\n421 1.1"));
  // SNI and Host agree but no site owns them: the connection is closed without an answer.
  const auto dropped = Curl("nosite.example", "/", {"-k"});
  EXPECT_NE(dropped.exit_code, 0) << dropped.output;
  EXPECT_TRUE(Contains(dropped.output, "\n000 ")) << dropped.output;
  // Plain HTTP for a site that requires HTTPS: 301 with the Host (port included) and the query.
  const auto redirect =
      Curl("secure.example", "/a/b?x=1", {"-o", "/dev/null", "-w", "%{redirect_url}"}, false);
  EXPECT_TRUE(
      Contains(redirect.output, "https://secure.example:" + Port(fe_.HttpPort()) + "/a/b?x=1"))
      << redirect.output;
  // A "#" sent in the query is data there, and the redirect encodes it.
  const auto number_sign = Curl(
      "secure.example", "/",
      {"--request-target", "/a/b?x=1#y", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}"},
      false);
  EXPECT_EQ(number_sign.output,
            "301 https://secure.example:" + Port(fe_.HttpPort()) + "/a/b?x=1%23y")
      << number_sign.output;
  // Plain HTTP for a site without the requirement passes; for no site it is dropped.
  EXPECT_TRUE(Contains(Curl("shop.example", "/", {}, false).output, "\n200 1.1"));
  EXPECT_NE(Curl("nosite.example", "/", {}, false).exit_code, 0);
  // A WebSocket upgrade for a site without WebSockets: 426.
  const auto ws =
      Curl("shop.example", "/ws",
           {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
            "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
  EXPECT_TRUE(Contains(ws.output, "\n426 1.1")) << ws.output;
  // ACME challenges pass without a site, on both listeners, to the relay.
  EXPECT_TRUE(Contains(Curl("nosite.example", "/.well-known/acme-challenge/t", {"-k"}).output,
                       "t.key\n200"));
  EXPECT_TRUE(Contains(Curl("nosite.example", "/.well-known/acme-challenge/t", {}, false).output,
                       "t.key\n200"));
}

TEST_F(FrontEndTest, Http2RequestForAHostWithoutASiteIsResetAndTheConnectionLivesOn) {
  fe_.Apply({{.hosts = {"h2.example"}, .features = SiteFeatures::EnableHttp2}});
  // The first request removes the site; the second, on the same connection, is reset with CANCEL;
  // the third (an ACME path) is still answered on that connection.
  fe_.on_swap_request = [this] { fe_.Apply({}); };
  const std::string base = "https://h2.example:" + Port(fe_.HttpsPort());
  const auto run =
      fe_.Command("/usr/bin/curl", {"-sS", "-v", "--http2", "--cacert", fe_.CaFile(), "--resolve",
                                    "h2.example:" + Port(fe_.HttpsPort()) + ":127.0.0.1", "-w",
                                    "[%{http_code} %{num_connects}]\n", base + "/swap",
                                    base + "/after", base + "/.well-known/acme-challenge/t"});
  EXPECT_TRUE(Contains(run.output, "[200 1]")) << run.output;
  EXPECT_TRUE(Contains(run.output, "CANCEL (err 8)")) << run.output;
  // The relay's answer, with no new connection for the third.
  EXPECT_TRUE(Contains(run.output, "t.key[200 0]")) << run.output;
}

}  // namespace
}  // namespace tallwick::testing
