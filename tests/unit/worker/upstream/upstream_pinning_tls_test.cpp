// The pinned upstream check in real TLS handshakes: our HTTPS server is the upstream, the HTTP
// client uses the handler that the factory builds for a cluster of the site.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/memory_log_sink.h"
#include "fixtures/test_ca.h"
#include "platform/http/client/http_client.h"
#include "unit/http_client/upstream_fixture.h"
#include "worker/upstream/pinned_upstream_http_client_factory.h"
#include "worker/upstream/upstream_ca_store.h"

namespace tallwick::worker::upstream {
namespace {

namespace asio = boost::asio;
namespace client = platform::http::client;
using platform::Guid;
using testing::TestCa;

const Guid kSite = Guid::Parse("0a1b2c3d-0000-4000-8000-00000000000a");

class PinnedUpstreamTls : public ::testing::Test {
 protected:
  // The factory is built from store_ and a logger from logs_, so both members are declared before
  // factory_ and are constructed first; its logger category routes the factory's warnings into the
  // captured sink read by the test.
  PinnedUpstreamTls()
      : factory_(store_, logs_.factory.CreateLogger(
                             "Tallwick.Worker.Runtime.PinnedUpstreamHttpClientFactory")) {}

  // Applies a single site holding one authority, which is why the expected warning counts 1 pinned
  // CA.
  void Pin(const TestCa& ca) {
    models::UpstreamCaModel authority;
    authority.SiteId = kSite;
    authority.Pem = ca.AuthorityPem();
    models::SiteModel site;
    site.SiteId = kSite;
    site.UpstreamCertificateAuthorities =
        std::vector<std::optional<models::UpstreamCaModel>>{authority};
    store_.Apply(std::vector<std::optional<models::SiteModel>>{site},
                 logs_.factory.CreateLogger("Applier"));
  }

  // A GET through the cluster's handler to an upstream whose certificate `issuer` made for
  // `dns_name`; the error kind when it fails.
  std::optional<client::HttpRequestErrorKind> Get(const TestCa& issuer,
                                                  const std::string& dns_name) {
    // The URI below always names localhost, so a certificate issued for any other name fails the
    // hostname check even when its chain is good.
    client::testing::Upstream upstream(issuer.IssueServer({dns_name}));
    platform::proxy::ForwarderHttpClientContext context;
    context.cluster_id = "c1";
    // The SiteId metadata is what links this handler to the roots pinned for kSite; cluster_id c1
    // is echoed in the warning text.
    context.new_metadata.emplace("SiteId", kSite.ToStringN());
    client::HttpClient http(factory_.CreateHandler(context));
    asio::io_context io;
    const std::string uri = "https://localhost:" + std::to_string(upstream.Port()) + "/hello";
    // Captures locals by reference, which holds because RunIo finishes the coroutine before Get
    // returns; success yields nullopt, an HttpRequestError yields its kind, and any other
    // exception escapes.
    auto exchange = [&]() -> asio::awaitable<std::optional<client::HttpRequestErrorKind>> {
      try {
        client::HttpClientRequest request;
        request.uri = uri;
        client::HttpClientResponse response = co_await http.SendAsync(std::move(request));
        const std::string body = co_await response.ReadBodyToEndAsync();
        EXPECT_EQ(body, "hello");
      } catch (const client::HttpRequestError& e) {
        co_return e.Kind();
      }
      co_return std::nullopt;
    };
    return client::testing::RunIo(io, exchange());
  }

  // Declaration order matters here: factory_ is initialised from the two members above it.
  tallwick::testing::CapturedLogs logs_;
  UpstreamCaStore store_;
  PinnedUpstreamHttpClientFactory factory_;
  // Two unrelated roots, so certificates from other_ can never chain to pinned_.
  TestCa pinned_ = TestCa::CreateRoot("Pinned Upstream Root");
  TestCa other_ = TestCa::CreateRoot("Unpinned Upstream Root");
};

TEST_F(PinnedUpstreamTls, APinnedRootIsTrustedForItsSiteAndNothingElseIs) {
  // Without roots the standard check applies, and the system does not trust the test authority.
  EXPECT_EQ(Get(pinned_, "localhost"), client::HttpRequestErrorKind::CertificateRejected);

  Pin(pinned_);
  EXPECT_EQ(Get(pinned_, "localhost"), std::nullopt);
  // Chains to the pinned root but fails the name check, so pinning does not skip hostname
  // validation.
  EXPECT_EQ(Get(pinned_, "elsewhere.example"), client::HttpRequestErrorKind::CertificateRejected);
  // A root that is not pinned is rejected once the site has pins.
  EXPECT_EQ(Get(other_, "localhost"), client::HttpRequestErrorKind::CertificateRejected);

  // Collects only warning-level records, leaving out lower levels from setup and applying.
  std::vector<std::string> warnings;
  for (const auto& record : logs_.sink->Records()) {
    if (record->Level() == platform::logging::LogLevel::Warning) {
      warnings.emplace_back(record->Message());
    }
  }
  // Exactly one warning means only the chain failure logs; the unpinned and name-mismatch
  // rejections do not.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Upstream TLS cert for cluster c1 (site 0a1b2c3d-0000-4000-8000-00000000000a) did not "
            "chain to any of 1 pinned CA(s). Subject=CN=localhost, "
            "SslPolicyErrors=RemoteCertificateChainErrors.");
}

}  // namespace
}  // namespace tallwick::worker::upstream
