/*
 * Checks CertificateRequest building, PEM and DER encoding and parsing, signature checking, and
 * signing by a test authority. SetUpTestSuite generates one 2048-bit RSA key that every case
 * shares through key_, and TearDownTestSuite releases it.
 */
#include "platform/crypto/certificate_request.h"

#include <gtest/gtest.h>

#include "fixtures/test_ca.h"
#include "platform/core/errors.h"
#include "platform/crypto/certificate_builder.h"
#include "platform/crypto/chain_verifier.h"

namespace tallwick::platform::crypto {
namespace {

using testing::TestCa;

class CertificateRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_.emplace(PrivateKey::GenerateRsa(2048)); }
  static void TearDownTestSuite() { key_.reset(); }
  // The key is held in an optional so SetUpTestSuite can construct it in place and
  // TearDownTestSuite can destroy it.
  static inline std::optional<PrivateKey> key_;
};

TEST_F(CertificateRequestTest, BuildsAndParsesBackSubjectNamesAndKey) {
  const std::vector<std::string> names = {"worker-1", "worker-1.example", "worker-1"};
  const CertificateRequest built =
      CertificateRequest::Build(DistinguishedName::CommonName("worker-1"), names, *key_);
  const std::string pem = built.ToPem();
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);

  // FromPem skips text before the BEGIN line, so leading junk does not stop parsing.
  const CertificateRequest parsed = CertificateRequest::FromPem("junk\n" + pem);
  EXPECT_EQ(parsed.Subject(), "CN=worker-1");
  EXPECT_EQ(parsed.DnsNames(), names);  // in order, duplicates kept
  // All the DNS names travel in one extension.
  EXPECT_EQ(parsed.ExtensionCount(), 1);
  EXPECT_TRUE(parsed.GetPublicKey() == key_->GetPublicKey());
  EXPECT_EQ(parsed.GetPublicKey().Bits(), 2048);
  EXPECT_TRUE(parsed.VerifySignature());
}

TEST_F(CertificateRequestTest, WithoutDnsNamesCarriesNoExtension) {
  const CertificateRequest request = CertificateRequest::Build(
      DistinguishedName::Parse("CN=tallwick-worker-default-binding, O=Tallwick"), {}, *key_);
  // With no names the extension is omitted entirely, and the DER round trip keeps the subject's
  // attribute order and spacing.
  const CertificateRequest parsed = CertificateRequest::FromDer(request.ToDer());
  EXPECT_EQ(parsed.Subject(), "CN=tallwick-worker-default-binding, O=Tallwick");
  EXPECT_TRUE(parsed.DnsNames().empty());
  EXPECT_EQ(parsed.ExtensionCount(), 0);
}

TEST_F(CertificateRequestTest, TamperedRequestFailsItsSignatureAndIsNotSigned) {
  const TestCa ca = TestCa::CreateRoot();
  const CertificateRequest request =
      CertificateRequest::Build(DistinguishedName::CommonName("worker-1"), {}, *key_);
  Bytes der = request.ToDer();
  // The last byte belongs to the signature value.
  der.back() ^= 0x01;
  const CertificateRequest tampered = CertificateRequest::FromDer(der);
  EXPECT_FALSE(tampered.VerifySignature());
  // SignRequest checks the request's own signature before issuing and throws when that check
  // fails.
  EXPECT_THROW(ca.SignRequest(tampered), CryptoError);
}

TEST_F(CertificateRequestTest, MalformedInputFails) {
  EXPECT_THROW(CertificateRequest::FromPem("no request"), CryptoError);
  // A two-byte input is refused as a crypto error, while an empty DNS name is refused earlier, as
  // an argument error.
  EXPECT_THROW(CertificateRequest::FromDer(Bytes{0x30, 0x00}), CryptoError);
  EXPECT_THROW(CertificateRequest::Build(DistinguishedName::CommonName("x"),
                                         std::vector<std::string>{""}, *key_),
               ArgumentError);
}

// The round trip of enrollment: the worker's request, signed by the controller's authority, gives
// a certificate for the worker's key that chains to that authority.
TEST_F(CertificateRequestTest, AuthoritySignsTheRequestWithItsSubjectAndNames) {
  const TestCa ca = TestCa::CreateRoot();
  const CertificateRequest request = CertificateRequest::Build(
      DistinguishedName::CommonName("worker-1"), std::vector<std::string>{"worker-1"}, *key_);
  // The request passes through PEM first, so the authority signs exactly what a worker would send.
  const Certificate issued = ca.SignRequest(CertificateRequest::FromPem(request.ToPem()));
  EXPECT_EQ(issued.Subject(), "CN=worker-1");
  EXPECT_EQ(issued.Issuer(), ca.Authority().Subject());
  EXPECT_EQ(issued.DnsNames(), std::vector<std::string>{"worker-1"});
  EXPECT_TRUE(key_->Matches(issued));
  // No intermediates are given: the issued certificate chains straight to the root.
  EXPECT_TRUE(VerifyChain(issued, {}, {ca.Authority()}).Valid());
}

}  // namespace
}  // namespace tallwick::platform::crypto
