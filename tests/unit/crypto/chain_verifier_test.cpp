/*
 * Checks VerifyChain, which seeks a path from a leaf through the supplied intermediates to one of
 * the supplied roots. It reports a ChainStatus, an error text with its depth, and the built chain.
 * SetUpTestSuite builds the shared hierarchy once, including leaves that are valid now, already
 * expired, or not yet valid. A table of ChainCase rows then varies the intermediates, roots and
 * options passed for those leaves.
 */
#include "platform/crypto/chain_verifier.h"

#include <gtest/gtest.h>

#include <optional>

#include "fixtures/test_ca.h"
#include "platform/crypto/certificate_builder.h"

namespace tallwick::platform::crypto {
namespace {

using testing::DaysFromNow;
using testing::LeafOptions;
using testing::TestCa;

// One hierarchy shared by all cases: root -> intermediate -> leaves, and an unrelated root.
class ChainVerifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_.emplace(TestCa::CreateRoot("Root A"));
    intermediate_.emplace(root_->CreateIntermediate("Intermediate A"));
    other_root_.emplace(TestCa::CreateRoot("Root B"));
    direct_leaf_.emplace(root_->IssueServer({"api.example.com", "*.apps.example.com"}));
    deep_leaf_.emplace(intermediate_->IssueServer({"deep.example.com"}));
    // The expired and future windows lie wholly before and after now, so verifying at the current
    // time must fail for these leaves.
    LeafOptions expired;
    expired.dns_names = {"api.example.com"};
    expired.not_before = DaysFromNow(-30);
    expired.not_after = DaysFromNow(-1);
    expired_leaf_.emplace(root_->Issue(expired));
    LeafOptions future;
    future.dns_names = {"api.example.com"};
    future.not_before = DaysFromNow(2);
    future.not_after = DaysFromNow(30);
    future_leaf_.emplace(root_->Issue(future));
  }
  // Leaves are reset first, then the authorities.
  static void TearDownTestSuite() {
    for (auto* c : {&direct_leaf_, &deep_leaf_, &expired_leaf_, &future_leaf_})
      c->reset();
    for (auto* ca : {&root_, &intermediate_, &other_root_})
      ca->reset();
  }

  static inline std::optional<TestCa> root_, intermediate_, other_root_;
  static inline std::optional<Certificate> direct_leaf_, deep_leaf_, expired_leaf_, future_leaf_;
};

struct ChainCase {
  const char* name;
  // A pointer rather than a copy: it refers to the suite's statics or to a local reference, either
  // of which outlives the table.
  const Certificate* leaf;
  CertificateCollection intermediates;
  CertificateCollection roots;
  ChainVerificationOptions options;
  ChainStatus expected;
};

TEST_F(ChainVerifierTest, VerifiesAgainstTheGivenRootsOnly) {
  const Certificate& root = root_->Authority();
  const Certificate& intermediate = intermediate_->Authority();
  const Certificate& other = other_root_->Authority();
  const auto host = [](const char* name) {
    ChainVerificationOptions o;
    o.host_name = name;
    return o;
  };
  ChainVerificationOptions partial;
  partial.allow_partial_chain = true;
  ChainVerificationOptions in_validity;
  // Ten days ago falls inside the expired leaf's window of 30 days ago to 1 day ago, so checking
  // at that moment passes.
  in_validity.at = DaysFromNow(-10);

  // Trust comes only from roots. A root supplied among the intermediates does not anchor a chain,
  // and neither does an intermediate given as a root unless allow_partial_chain is set. Host
  // matching ignores case, accepts one trailing dot, and lets a wildcard cover one label.
  const std::vector<ChainCase> cases = {
      {"signed by the root", &*direct_leaf_, {}, {root}, {}, ChainStatus::Valid},
      {"one of several roots", &*direct_leaf_, {}, {other, root}, {}, ChainStatus::Valid},
      {"through an intermediate", &*deep_leaf_, {intermediate}, {root}, {}, ChainStatus::Valid},
      {"intermediate missing", &*deep_leaf_, {}, {root}, {}, ChainStatus::UntrustedRoot},
      {"another authority", &*direct_leaf_, {}, {other}, {}, ChainStatus::UntrustedRoot},
      {"no roots at all", &*direct_leaf_, {}, {}, {}, ChainStatus::UntrustedRoot},
      {"root handed over as untrusted", &*direct_leaf_, {root}, {}, {}, ChainStatus::UntrustedRoot},
      {"expired", &*expired_leaf_, {}, {root}, {}, ChainStatus::Expired},
      {"expired, checked when it was valid",
       &*expired_leaf_,
       {},
       {root},
       in_validity,
       ChainStatus::Valid},
      {"not yet valid", &*future_leaf_, {}, {root}, {}, ChainStatus::NotYetValid},
      {"host matches", &*direct_leaf_, {}, {root}, host("API.example.com."), ChainStatus::Valid},
      {"wildcard host", &*direct_leaf_, {}, {root}, host("x.apps.example.com"), ChainStatus::Valid},
      {"wrong host",
       &*direct_leaf_,
       {},
       {root},
       host("www.example.com"),
       ChainStatus::HostMismatch},
      {"intermediate as anchor refused",
       &*deep_leaf_,
       {},
       {intermediate},
       {},
       ChainStatus::UntrustedRoot},
      {"intermediate as anchor, partial chain allowed",
       &*deep_leaf_,
       {},
       {intermediate},
       partial,
       ChainStatus::Valid},
      {"self-signed root verifies itself", &root, {}, {root}, {}, ChainStatus::Valid},
  };
  for (const ChainCase& c : cases) {
    const ChainVerificationResult result =
        VerifyChain(*c.leaf, c.intermediates, c.roots, c.options);
    // Comparing statuses as strings makes a failure print readable names, followed by the case
    // name and the error text.
    EXPECT_STREQ(ToString(result.status), ToString(c.expected)) << c.name << ": " << result.error;
    // The error text must be empty exactly when the result is valid.
    EXPECT_EQ(result.Valid(), result.error.empty()) << c.name;
  }
}

TEST_F(ChainVerifierTest, ReportsTheBuiltChainLeafFirst) {
  const auto result = VerifyChain(*deep_leaf_, {intermediate_->Authority()}, {root_->Authority()});
  // ASSERT_TRUE reads the result through its conversion to bool.
  ASSERT_TRUE(result) << result.error;
  ASSERT_EQ(result.chain.size(), 3u);
  EXPECT_TRUE(result.chain[0] == *deep_leaf_);
  EXPECT_TRUE(result.chain[1] == intermediate_->Authority());
  EXPECT_TRUE(result.chain[2] == root_->Authority());
}

TEST_F(ChainVerifierTest, FailureNamesTheReason) {
  const auto expired = VerifyChain(*expired_leaf_, {}, {root_->Authority()});
  EXPECT_EQ(expired.error, "certificate has expired");
  // Depth 0 is the leaf, which is the certificate that expired.
  EXPECT_EQ(expired.error_depth, 0);
  ChainVerificationOptions options;
  options.host_name = "other.example.com";
  EXPECT_EQ(VerifyChain(*direct_leaf_, {}, {root_->Authority()}, options).error,
            "hostname mismatch");
}

TEST_F(ChainVerifierTest, ChecksAnIpAddressAgainstTheLeaf) {
  LeafOptions options;
  options.ip_addresses = {"192.0.2.10"};
  const Certificate leaf = root_->Issue(options);
  const auto verify = [&](const char* ip) {
    ChainVerificationOptions o;
    o.ip_address = ip;
    return VerifyChain(leaf, {}, {root_->Authority()}, o).status;
  };
  EXPECT_STREQ(ToString(verify("192.0.2.10")), ToString(ChainStatus::Valid));
  EXPECT_STREQ(ToString(verify("192.0.2.11")), ToString(ChainStatus::HostMismatch));
  // Input that is not an address is reported as a mismatch rather than as an error.
  EXPECT_STREQ(ToString(verify("not-an-ip")), ToString(ChainStatus::HostMismatch));
}

// A leaf cannot act as an authority: a certificate it signed does not verify even when the leaf's
// own issuer is trusted.
TEST_F(ChainVerifierTest, RefusesACertificateIssuedByALeaf) {
  CertificateProfile profile;
  profile.subject = DistinguishedName::CommonName("below a leaf");
  profile.not_before = DaysFromNow(-1);
  profile.not_after = DaysFromNow(1);
  // IssueCertificate accepts the leaf as issuer because the leaf holds a private key, so only
  // verification refuses the result.
  const Certificate forged =
      IssueCertificate(profile, PrivateKey::GenerateEc().GetPublicKey(), *direct_leaf_);
  EXPECT_STREQ(ToString(VerifyChain(forged, {*direct_leaf_}, {root_->Authority()}).status),
               ToString(ChainStatus::NotAnAuthority));
}

}  // namespace
}  // namespace tallwick::platform::crypto
