/*
 * Tests ProtocolSelection::Build, which turns the SNI of a TLS handshake into server options:
 * certificate, ALPN list and allowed TLS versions. Apply publishes sites and certificates into a
 * RuntimeState as two separate host maps, and Select builds options from that state and the
 * worker's default certificate provider.
 */
#include "worker/frontend/protocol_selection.h"

#include <gtest/gtest.h>

#include "fixtures/test_ca.h"
#include "worker/frontend/worker_default_certificate_provider.h"
#include "worker/state/runtime_state.h"

namespace tallwick::worker::frontend {
namespace {

using models::SiteFeatures;
using platform::http::TlsVersion;

class ProtocolSelectionTest : public ::testing::Test {
 protected:
  // A function-local static, so the default certificate is generated once per test binary and
  // every test compares against the same context.
  static const WorkerDefaultCertificateProvider& Default() {
    static const WorkerDefaultCertificateProvider provider;
    return provider;
  }

  void Apply(std::vector<std::pair<std::string, SiteFeatures>> sites,
             std::vector<std::string> cert_hosts) {
    state::HostMapEntries<state::SiteHostInfoPtr> site_map;
    for (const auto& [host, features] : sites) {
      site_map.emplace(host, std::make_shared<const state::SiteHostInfo>(
                                 host, std::vector<std::shared_ptr<const CompiledWafRule>>{},
                                 features, platform::Guid::NewGuid()));
    }
    state::HostMapEntries<state::CertificateContextPtr> certs;
    std::vector<state::CertificateContextPtr> owned;
    for (const auto& host : cert_hosts) {
      // Each certificate is issued by the fixture's own test root for just that host name.
      auto c = platform::http::ServerCertificateContext::Create(ca_.IssueServer({host}));
      certs.emplace(host, c);
      owned.push_back(c);
    }
    state_.Swap(std::make_shared<models::WorkerBootstrapModel>(),
                state::HostMap<state::CertificateContextPtr>(std::move(certs)), std::move(owned),
                state::HostMap<state::SiteHostInfoPtr>(std::move(site_map)));
  }

  platform::http::TlsServerOptions Select(std::optional<std::string_view> sni) {
    return ProtocolSelection::Build(ProtocolSelectionState{state_, Default()}, sni);
  }

  testing::TestCa ca_ = testing::TestCa::CreateRoot();
  state::RuntimeState state_;
};

TEST_F(ProtocolSelectionTest, NoSniGetsTheDefaultCertificateHttp11AndBothVersions) {
  const auto o = Select(std::nullopt);
  EXPECT_EQ(o.certificate, Default().Context());
  EXPECT_EQ(*o.alpn, (platform::http::AlpnProtocols{"http/1.1"}));
  EXPECT_EQ(o.min_version, TlsVersion::Tls12);
  EXPECT_EQ(o.max_version, TlsVersion::Tls13);
}

TEST_F(ProtocolSelectionTest, CertificateAndSiteAreChosenIndependently) {
  // Certificates and sites are looked up separately: certonly.example has a certificate but no
  // site, grpc.example a site but no certificate, and only h2.example and *.wild.example have
  // both.
  Apply({{"grpc.example", SiteFeatures::EnableGrpc},
         {"h2.example", SiteFeatures::EnableHttp2},
         {"strict.example", SiteFeatures::RequireTls13},
         {"*.wild.example", SiteFeatures::EnableHttp2}},
        {"certonly.example", "*.wild.example", "h2.example"});
  // No site, so ALPN falls back to HTTP/1.1 alone while the host's own certificate is still
  // served.
  const auto cert_only = Select(std::string_view("certonly.example"));
  EXPECT_EQ(cert_only.certificate->Certificate().DnsNames().front(), "certonly.example");
  EXPECT_EQ(*cert_only.alpn, (platform::http::AlpnProtocols{"http/1.1"}));

  // No certificate of its own, so the default one is served, yet the site's EnableGrpc still
  // offers h2 ahead of http/1.1.
  const auto grpc = Select(std::string_view("grpc.example"));
  EXPECT_EQ(grpc.certificate, Default().Context());
  EXPECT_EQ(*grpc.alpn, (platform::http::AlpnProtocols{"h2", "http/1.1"}));

  EXPECT_EQ(Select(std::string_view("strict.example")).min_version, TlsVersion::Tls13);

  // A one-label name under the wildcard picks up both the wildcard certificate and the wildcard
  // site's HTTP/2.
  const auto wild = Select(std::string_view("a.wild.example"));
  EXPECT_EQ(wild.certificate->Certificate().DnsNames().front(), "*.wild.example");
  EXPECT_EQ(wild.alpn, ProtocolSelection::AlpnHttp2AndHttp11());
}

TEST_F(ProtocolSelectionTest, DefaultCertificateShape) {
  const auto& cert = Default().Certificate();
  EXPECT_EQ(cert.Subject(), "CN=tallwick-worker-default-binding, O=Tallwick");
  EXPECT_EQ(cert.DnsNames(), (std::vector<std::string>{"tallwick-worker-default"}));
  EXPECT_TRUE(cert.HasPrivateKey());
  const auto now = platform::DateTimeOffset::UtcNow();
  const auto day = platform::DateTimeOffset::kTicksPerDay;
  // NotBefore must lie one day before now, give or take 60 seconds, and NotAfter at least ten
  // years ahead less a day.
  EXPECT_LE(cert.NotBefore(), now.AddTicks(-day + 60 * platform::DateTimeOffset::kTicksPerSecond));
  EXPECT_GE(cert.NotBefore(), now.AddTicks(-day - 60 * platform::DateTimeOffset::kTicksPerSecond));
  EXPECT_GE(cert.NotAfter(), now.AddYears(10).AddTicks(-day));
}

}  // namespace
}  // namespace tallwick::worker::frontend
