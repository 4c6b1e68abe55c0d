// Hydration of the controller trust over real HTTPS against the fake controller.
#include "worker/security/ca_trust_store.h"

#include <gtest/gtest.h>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/http/client/http_client_errors.h"
#include "unit/worker/security/security_fixture.h"

namespace tallwick::worker::security {
namespace {

using namespace testing;
using tallwick::testing::FakeResponse;
using tallwick::testing::Fault;
using tallwick::testing::FaultKind;
using tallwick::testing::RecordedRequest;
using tallwick::testing::TempDir;

// Start of the warning logged when no pin is configured and the store adopts the served chain; the
// test appends the thumbprint and the rest of the sentence.
constexpr const char* kTofuWarning =
    "Trust-on-first-use: pinning controller CA chain to thumbprint ";

class CaTrustStoreTest : public ::testing::Test {
 protected:
  // Hydrates a store configured with `thumbprint`; rethrows its failure.
  void Hydrate(WorkerIdentity& worker) {
    // The client comes from the registrations WorkerIdentity made over this trust store, so a
    // configured pin also governs this request's handshake.
    auto client = worker.clients.CreateClient(host::kControllerEnrollmentClient);
    worker.Run(worker.trust_store.HydrateAsync(client, {}));
  }
  // No argument leaves ControllerCaThumbprint unset, so the store falls back to trust on first
  // use.
  host::WorkerOptions Options(std::optional<std::string> thumbprint = std::nullopt) {
    host::WorkerOptions o = OptionsFor(dir_, &controller_);
    o.ControllerCaThumbprint = std::move(thumbprint);
    return o;
  }

  TempDir dir_;
  FakeController controller_{ControllerOptions()};
};

TEST_F(CaTrustStoreTest, TrustOnFirstUsePinsTheLastCertificateOfTheText) {
  const tallwick::testing::TestCa extra = tallwick::testing::TestCa::CreateRoot("Third");
  const std::string third = extra.Authority().Thumbprint();
  // The served body is the chain text, the server certificate and an unrelated root. All three are
  // kept, and the last one's thumbprint is pinned rather than the controller's root.
  controller_.Map("GET", "/worker/ca-chain", false, [&](const RecordedRequest&) {
    return FakeResponse{.status = 200,
                        .content_type = "text/plain",
                        .body = controller_.CaChainPem() + controller_.ServerCertificate().ToPem() +
                                extra.AuthorityPem(),
                        .close_connection = false};
  });
  // A whitespace-only pin counts as unconfigured, so before hydration there is no effective
  // thumbprint either.
  WorkerIdentity worker(Options("   "));  // only spaces: not configured
  EXPECT_FALSE(worker.trust_store.IsHydrated());
  EXPECT_EQ(worker.trust_store.EffectiveThumbprint(), std::nullopt);
  Hydrate(worker);
  EXPECT_EQ(worker.trust_store.Chain()->size(), 3u);
  EXPECT_EQ(worker.trust_store.PinnedThumbprint(), third);
  EXPECT_EQ(worker.trust_store.EffectiveThumbprint(), third);
  // The warning appears exactly once and names the pinned thumbprint.
  EXPECT_EQ(worker.LogText(), std::string(kTofuWarning) + third +
                                  ". Set Worker:ControllerCaThumbprint to lock this down.\n");
}

TEST_F(CaTrustStoreTest, ConfiguredThumbprintInLowerCaseMatchesSilently) {
  // Pin comparison ignores case. The stored pin takes the form RootThumbprint returns, and nothing
  // is logged because a configured pin needs no warning.
  WorkerIdentity worker(Options(platform::ToLowerInvariant(controller_.RootThumbprint())));
  Hydrate(worker);
  EXPECT_EQ(worker.trust_store.PinnedThumbprint(), controller_.RootThumbprint());
  EXPECT_EQ(worker.LogText(), "");
}

TEST_F(CaTrustStoreTest, ThumbprintMismatchFailsAndKeepsNothing) {
  // The configured pin admits the controller's TLS certificate; the chain it serves is another.
  controller_.SetFault("/worker/ca-chain", Fault{FaultKind::WrongCa});
  WorkerIdentity worker(Options(controller_.RootThumbprint()));
  try {
    Hydrate(worker);
    FAIL() << "hydrated";
  } catch (const platform::InvalidOperationError& e) {
    const std::string message = e.what();
    // The message must start with this prefix and name the configured pin; the served thumbprint
    // between them is not checked.
    EXPECT_EQ(message.rfind("Controller CA chain thumbprint ", 0), 0u) << message;
    EXPECT_NE(message.find(" does not match configured ControllerCaThumbprint " +
                           controller_.RootThumbprint() + "."),
              std::string::npos)
        << message;
  }
  // A rejected chain leaves the store unhydrated and without a pin.
  EXPECT_FALSE(worker.trust_store.IsHydrated());
  EXPECT_EQ(worker.trust_store.PinnedThumbprint(), std::nullopt);
}

TEST_F(CaTrustStoreTest, BodyWithoutACertificateIsAnEmptyChain) {
  // An empty body and a body holding only a private-key PEM both yield zero certificates and fail
  // with the same message.
  for (const std::string& body :
       {std::string(),
        tallwick::testing::MakeTestKey(tallwick::testing::TestKeyType::EcP256).ToPem()}) {
    controller_.Map("GET", "/worker/ca-chain", false, [body](const RecordedRequest&) {
      return FakeResponse{
          .status = 200, .content_type = "text/plain", .body = body, .close_connection = false};
    });
    WorkerIdentity worker(Options());
    try {
      Hydrate(worker);
      FAIL() << "hydrated";
    } catch (const platform::InvalidOperationError& e) {
      EXPECT_STREQ(e.what(), "Controller returned an empty CA chain.");
    }
    EXPECT_FALSE(worker.trust_store.IsHydrated());
  }
}

TEST_F(CaTrustStoreTest, ErrorStatusIsARequestError) {
  controller_.SetFault("/worker/ca-chain", Fault{FaultKind::Status, 503});
  WorkerIdentity worker(Options());
  // A 503 from the endpoint surfaces as an HTTP request error, not as a chain error.
  EXPECT_THROW(Hydrate(worker), platform::http::client::HttpRequestError);
  EXPECT_FALSE(worker.trust_store.IsHydrated());
}

TEST_F(CaTrustStoreTest, ConfiguredPinRefusesAControllerOfAnotherAuthority) {
  // The handshake itself is checked against the configured pin: no request reaches the server.
  WorkerIdentity worker(
      Options(tallwick::testing::TestCa::CreateRoot("x").Authority().Thumbprint()));
  EXPECT_THROW(Hydrate(worker), platform::http::client::HttpRequestError);
  // Because the handshake fails, the fake controller records no request at all.
  EXPECT_TRUE(controller_.Requests().empty());
}

}  // namespace
}  // namespace tallwick::worker::security
