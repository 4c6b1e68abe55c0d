/*
 * Table-drives PinnedCaValidator::Validate over certificates from two unrelated test roots, one of
 * which also has an intermediate. Each case gives the presented certificate, the chain the server
 * sent, a host-name mismatch flag, an optional thumbprint pin and an optional PEM anchor, along
 * with the expected verdict. With both pins unset, any certificate is accepted, even none with a
 * name mismatch. A PEM anchor requires the leaf to chain to it. With both pins set, the anchor's
 * thumbprint must equal the pin. An expired leaf or a wrong host fails even when it chains to the
 * pinned root.
 */
#include "worker/security/pinned_ca_validator.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/test_ca.h"
#include "platform/core/errors.h"
#include "platform/core/text.h"

namespace tallwick::worker::security {
namespace {

using platform::crypto::Certificate;
using platform::crypto::CertificateCollection;
using tallwick::testing::DaysFromNow;
using tallwick::testing::LeafOptions;
using tallwick::testing::TestCa;

// Issued by the test root with server usage and the controller name, but valid only from 30 days
// ago to yesterday, so expiry is its one fault.
LeafOptions ExpiredServer() {
  LeafOptions o;
  o.common_name = "controller.example";
  o.dns_names = {"controller.example"};
  o.usage = platform::crypto::ExtendedKeyUsage::ServerAuth;
  o.not_before = DaysFromNow(-30);
  o.not_after = DaysFromNow(-1);
  return o;
}

struct Pki {
  TestCa root = TestCa::CreateRoot("Controller Root");
  TestCa intermediate = root.CreateIntermediate("Controller Issuing");
  TestCa other = TestCa::CreateRoot("Some Other Root");
  Certificate server = root.IssueServer({"controller.example"});
  Certificate via_intermediate = intermediate.IssueServer({"controller.example"});
  Certificate foreign = other.IssueServer({"controller.example"});
  Certificate expired = root.Issue(ExpiredServer());
  Certificate worker_client = root.IssueClient("worker-7");
};

// Function-local static, so the keys and certificates are generated once and shared by both tests.
const Pki& Certs() {
  static const Pki pki;
  return pki;
}

TEST(PinnedCaValidator, Cases) {
  const Pki& p = Certs();
  // Anchors are used as public certificates, as a server would send them.
  const Certificate root = p.root.Authority().WithoutPrivateKey();
  const Certificate intermediate = p.intermediate.Authority().WithoutPrivateKey();
  const std::string root_pin = root.Thumbprint();
  const std::string root_pem = root.ToPem();
  struct Case {
    const char* name;
    const Certificate* certificate;
    std::optional<CertificateCollection> chain;
    bool name_mismatch;
    // Absent and whitespace-only values both count as not configured, as the first case shows.
    std::optional<std::string> pin;
    std::optional<std::string> pem;
    bool expected;
  };
  // With a thumbprint only, the pinned root must be among the sent certificates and the leaf must
  // chain to it, so a foreign server sending the root along still fails. With a PEM anchor, the
  // sent chain may be absent.
  const std::vector<Case> cases = {
      {"both pins blank, no certificate at all", nullptr, std::nullopt, true, "  ", "", true},
      {"both pins absent, foreign certificate", &p.foreign, std::nullopt, false, std::nullopt,
       std::nullopt, true},
      {"PEM only, chains to the anchor", &p.server, CertificateCollection{p.server}, false,
       std::nullopt, root_pem, true},
      {"PEM only, root thumbprint not compared", &p.server, std::nullopt, false, "", root_pem,
       true},
      {"PEM only, another authority", &p.foreign, CertificateCollection{p.foreign}, false,
       std::nullopt, root_pem, false},
      {"PEM only, no certificate", nullptr, std::nullopt, false, std::nullopt, root_pem, false},
      {"thumbprint only, root among what the server sent", &p.server,
       CertificateCollection{p.server, root}, false, root_pin, std::nullopt, true},
      {"thumbprint only, lower case", &p.server, CertificateCollection{p.server, root}, false,
       platform::ToLowerInvariant(root_pin), std::nullopt, true},
      {"thumbprint only, pinned root not sent", &p.server, CertificateCollection{p.server}, false,
       root_pin, std::nullopt, false},
      {"thumbprint only, no chain", &p.server, std::nullopt, false, root_pin, std::nullopt, false},
      {"thumbprint only, a foreign server sending the pinned root along", &p.foreign,
       CertificateCollection{p.foreign, root}, false, root_pin, std::nullopt, false},
      {"both, pin matches the anchor", &p.server, CertificateCollection{p.server}, false, root_pin,
       root_pem, true},
      {"both, anchor's thumbprint differs from the pin", &p.server, CertificateCollection{p.server},
       false, p.other.Authority().Thumbprint(), root_pem, false},
      {"expired leaf that chains to the anchor", &p.expired, CertificateCollection{p.expired},
       false, root_pin, root_pem, false},
      {"certificate for another host name", &p.worker_client,
       CertificateCollection{p.worker_client}, true, root_pin, root_pem, false},
      {"intermediate in the chain, pin on the root", &p.via_intermediate,
       CertificateCollection{p.via_intermediate, intermediate, root}, false, root_pin, std::nullopt,
       true},
      {"intermediate sent, root as PEM anchor", &p.via_intermediate,
       CertificateCollection{p.via_intermediate, intermediate}, false, std::nullopt, root_pem,
       true},
      {"intermediate not sent, root as PEM anchor", &p.via_intermediate,
       CertificateCollection{p.via_intermediate}, false, root_pin, root_pem, false},
  };
  for (const Case& c : cases) {
    // An absent collection becomes an absent span, which tells the validator the server sent no
    // chain.
    std::optional<std::span<const Certificate>> chain;
    if (c.chain) chain = std::span<const Certificate>(*c.chain);
    EXPECT_EQ(PinnedCaValidator::Validate(c.certificate, chain, c.name_mismatch, c.pin, c.pem),
              c.expected)
        << c.name;
  }
}

TEST(PinnedCaValidator, MalformedAnchorPemFailsTheCheck) {
  const Pki& p = Certs();
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // A PEM that cannot be parsed throws CryptoError instead of returning false.
  EXPECT_THROW(PinnedCaValidator::Validate(&p.server, std::nullopt, false, std::nullopt, broken),
               platform::CryptoError);
}

}  // namespace
}  // namespace tallwick::worker::security
