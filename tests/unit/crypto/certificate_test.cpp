/*
 * Checks the Certificate type and the PEM bundle helpers. The cases cover reading fields back from
 * a certificate built from a known profile, thumbprint and serial formats, DER and PEM round
 * trips, and attaching and detaching private keys. ReadPemCertificates and
 * LoadPemCertificateWithKey are checked on mixed PEM texts. SetUpTestSuite builds one self-signed
 * EC certificate and shares it through static optionals, and cases that need other certificates
 * build them with fresh keys or a TestCa.
 */
#include "platform/crypto/certificate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/test_ca.h"
#include "platform/core/errors.h"
#include "platform/crypto/certificate_builder.h"
#include "platform/crypto/certificate_pem.h"
#include "platform/crypto/sha256.h"

namespace tallwick::platform::crypto {
namespace {

using testing::DaysFromNow;
using testing::TestCa;

// FromClock's result is dereferenced, so every date passed here must be one it accepts.
DateTimeOffset At(int year, int month, int day, int hour, int minute, int second) {
  return *DateTimeOffset::FromClock(year, month, day, hour, minute, second, 0, 0);
}

class CertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = PrivateKey::GenerateEc();
    CertificateProfile profile;
    profile.subject = DistinguishedName::CommonName("worker-1").Add("O", "Tallwick");
    // The duplicate name and the non-alphabetical order check that DnsNames returns names exactly
    // as stored.
    profile.dns_names = {"b.example.com", "a.example.com", "b.example.com"};
    // A leap day with nonzero seconds checks that validity dates round-trip to the second.
    profile.not_before = At(2024, 2, 29, 12, 30, 45);
    profile.not_after = At(2051, 1, 2, 3, 4, 5);  // beyond 2049: GeneralizedTime
    certificate_ = CreateSelfSigned(profile, *key_);
  }
  static void TearDownTestSuite() {
    certificate_.reset();
    key_.reset();
  }

  static inline std::optional<PrivateKey> key_;
  static inline std::optional<Certificate> certificate_;
};

TEST_F(CertificateTest, ReadsBackWhatWasBuilt) {
  const Certificate& c = *certificate_;
  EXPECT_EQ(c.Subject(), "CN=worker-1, O=Tallwick");
  // The certificate is self-signed, so issuer and subject are the same string.
  EXPECT_EQ(c.Issuer(), "CN=worker-1, O=Tallwick");
  EXPECT_EQ(c.NotBefore(), At(2024, 2, 29, 12, 30, 45));
  EXPECT_EQ(c.NotAfter(), At(2051, 1, 2, 3, 4, 5));
  EXPECT_EQ(c.DnsNames(),
            (std::vector<std::string>{"b.example.com", "a.example.com", "b.example.com"}));
  EXPECT_TRUE(c.HasPrivateKey());
  EXPECT_TRUE(c.IsSelfIssued());
  // The profile has no authority settings, so the certificate is not an authority even though it
  // is self-issued.
  EXPECT_FALSE(c.IsCertificateAuthority());
  EXPECT_TRUE(c.GetPublicKey() == key_->GetPublicKey());
}

TEST_F(CertificateTest, ThumbprintIsSha256OfDerIn64UpperCaseHexDigits) {
  const std::string thumbprint = certificate_->Thumbprint();
  ASSERT_EQ(thumbprint.size(), 64u);
  EXPECT_TRUE(std::all_of(thumbprint.begin(), thumbprint.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F');
  })) << thumbprint;
  // The thumbprint is the hex of SHA-256 over the DER encoding, so it changes whenever the encoded
  // bytes change.
  EXPECT_EQ(thumbprint, Sha256Hex(certificate_->ToDer()));
}

TEST_F(CertificateTest, DerAndPemRoundTripWithoutTheKey) {
  const Certificate from_der = Certificate::FromDer(certificate_->ToDer());
  const Certificate from_pem = Certificate::FromPem(certificate_->ToPem());
  // Equality ignores the private key: a parsed copy without a key equals the original that holds
  // one.
  EXPECT_TRUE(from_der == *certificate_);
  EXPECT_TRUE(from_pem == *certificate_);
  EXPECT_EQ(from_pem.Thumbprint(), certificate_->Thumbprint());
  EXPECT_FALSE(from_pem.HasPrivateKey());
  EXPECT_EQ(certificate_->ToPem().rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
}

TEST_F(CertificateTest, RefusesMalformedDer) {
  Bytes der = certificate_->ToDer();
  Bytes with_trailing = der;
  with_trailing.push_back(0);
  const Bytes truncated(der.begin(), der.end() - 1);
  for (const Bytes& bad :
       {Bytes{}, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, truncated, with_trailing}) {
    EXPECT_THROW(Certificate::FromDer(bad), CryptoError);
  }
  EXPECT_THROW(Certificate::FromPem("no certificate"), CryptoError);
}

TEST_F(CertificateTest, KeyIsAttachedOnlyWhenItMatches) {
  const Certificate bare = certificate_->WithoutPrivateKey();
  EXPECT_FALSE(bare.HasPrivateKey());
  // WithPrivateKey returns a new certificate, and bare stays without a key.
  EXPECT_TRUE(bare.WithPrivateKey(*key_).HasPrivateKey());
  EXPECT_TRUE(key_->Matches(bare));

  const PrivateKey other = PrivateKey::GenerateEc();
  EXPECT_FALSE(other.Matches(bare));
  // A key whose public half does not match throws instead of producing a mismatched pair.
  EXPECT_THROW(bare.WithPrivateKey(other), CryptoError);
}

TEST_F(CertificateTest, CopiesShareTheKeyAndOutliveTheOriginal) {
  // Designated initializers leave every other profile field at its default.
  std::optional<Certificate> original =
      CreateSelfSigned(CertificateProfile{.subject = DistinguishedName::CommonName("short-lived"),
                                          .not_before = DaysFromNow(-1),
                                          .not_after = DaysFromNow(1)},
                       PrivateKey::GenerateEc());
  const Certificate copy = *original;
  const std::string thumbprint = original->Thumbprint();
  // After the original is destroyed, the copy must still reach the shared certificate and key.
  original.reset();
  EXPECT_EQ(copy.Thumbprint(), thumbprint);
  ASSERT_TRUE(copy.GetPrivateKey().has_value());
  EXPECT_TRUE(copy.GetPrivateKey()->Matches(copy));
}

TEST_F(CertificateTest, SerialNumbersAreRandomAndHex) {
  const Certificate again =
      CreateSelfSigned(CertificateProfile{.subject = DistinguishedName::CommonName("worker-1"),
                                          .not_before = DaysFromNow(-1),
                                          .not_after = DaysFromNow(1)},
                       *key_);
  const std::string serial = certificate_->SerialNumber();
  // 32 hex digits encode 16 bytes.
  EXPECT_EQ(serial.size(), 32u);
  EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF"), std::string::npos) << serial;
  // The subject and key are the same, yet the serial differs, so the serial is not determined by
  // them.
  EXPECT_NE(again.SerialNumber(), serial);
}

TEST(CertificatePem, ReadsOnlyCertificateBlocksInTextOrder) {
  const TestCa ca = TestCa::CreateRoot();
  const Certificate first = ca.IssueServer({"first.example"});
  const Certificate second = ca.IssueServer({"second.example"});
  // The text holds comment text, a private key block and a request block besides the two
  // certificates, and only the CERTIFICATE blocks are read.
  const std::string text = "# bundle\n" + first.GetPrivateKey()->ToPem() + first.ToPem() +
                           "-----BEGIN CERTIFICATE REQUEST-----\nQUI=\n"
                           "-----END CERTIFICATE REQUEST-----\n" +
                           second.ToPem();
  const CertificateCollection read = ReadPemCertificates(text);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].Thumbprint(), first.Thumbprint());
  EXPECT_EQ(read[1].Thumbprint(), second.Thumbprint());
  // Text with no blocks yields an empty collection, not an error.
  EXPECT_TRUE(ReadPemCertificates("").empty());
  // The output of WritePemCertificates reads back to the same two certificates.
  EXPECT_EQ(ReadPemCertificates(WritePemCertificates(read)).size(), 2u);
}

TEST(CertificatePem, ACertificateBlockThatIsNoCertificateFailsTheWholeRead) {
  const TestCa ca = TestCa::CreateRoot();
  const std::string text =
      ca.AuthorityPem() + "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
  EXPECT_THROW(ReadPemCertificates(text), CryptoError);
}

TEST(CertificatePem, LoadsLeafWithKeyAndChainFromSeparateTexts) {
  const TestCa root = TestCa::CreateRoot();
  const TestCa intermediate = root.CreateIntermediate("Intermediate");
  const Certificate leaf = intermediate.IssueServer({"site.example"});
  const std::string key_pem = leaf.GetPrivateKey()->ToPem();

  // The leaf text may carry further certificates; they come before those of the chain text.
  const auto loaded = LoadPemCertificateWithKey(leaf.ToPem() + intermediate.AuthorityPem(),
                                                root.AuthorityPem(), key_pem);
  EXPECT_TRUE(loaded.certificate == leaf);
  EXPECT_TRUE(loaded.certificate.HasPrivateKey());
  ASSERT_EQ(loaded.chain.size(), 2u);
  EXPECT_TRUE(loaded.chain[0] == intermediate.Authority());
  EXPECT_TRUE(loaded.chain[1] == root.Authority());

  // With no chain text the chain is empty and only the leaf is loaded.
  EXPECT_TRUE(LoadPemCertificateWithKey(leaf.ToPem(), std::nullopt, key_pem).chain.empty());

  const std::string other_key = PrivateKey::GenerateEc().ToPem();
  // All three refusals throw CryptoError: a key that does not match the leaf, a leaf text holding
  // no certificate, and a key text holding no key.
  EXPECT_THROW(LoadPemCertificateWithKey(leaf.ToPem(), std::nullopt, other_key), CryptoError);
  EXPECT_THROW(LoadPemCertificateWithKey(key_pem, std::nullopt, key_pem), CryptoError);
  EXPECT_THROW(LoadPemCertificateWithKey(leaf.ToPem(), std::nullopt, leaf.ToPem()), CryptoError);
}

}  // namespace
}  // namespace tallwick::platform::crypto
