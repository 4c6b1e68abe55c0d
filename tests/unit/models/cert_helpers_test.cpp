/*
 * These tests check the PKCS#12 and PEM helpers against a test root CA and one RSA leaf for
 * "worker-1", both created once per suite. LoadPkcs12 must treat an absent and an empty password
 * alike and use any other password byte for byte. It must report absent data as an ArgumentError
 * naming "data" and damaged bytes as a CryptoError. ImportPemChain returns only CERTIFICATE
 * blocks, in text order, and returns an empty list when there are none.
 */
#include "models/cert_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures/test_ca.h"
#include "platform/core/errors.h"
#include "platform/crypto/certificate_request.h"
#include "platform/crypto/pkcs12.h"

namespace tallwick::models {
namespace {

using platform::ArgumentError;
using platform::CryptoError;
using platform::crypto::Bytes;
using platform::crypto::Certificate;
using platform::crypto::CertificateRequest;
using platform::crypto::DistinguishedName;
using platform::crypto::WritePkcs12;
using testing::TestCa;
using testing::TestKeyType;

using Password = std::optional<std::string_view>;

// The CA and the leaf are costly to create, so they are built once in SetUpTestSuite. They are
// held in static optionals so that TearDownTestSuite can destroy them, leaf first.
class CertHelpersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_.emplace(TestCa::CreateRoot());
    testing::LeafOptions options;
    options.common_name = "worker-1";
    options.dns_names = {"worker-1"};
    options.key_type = TestKeyType::Rsa2048;
    client_.emplace(ca_->Issue(options));
  }
  static void TearDownTestSuite() {
    client_.reset();
    ca_.reset();
  }

  // The loaded certificate must be the same leaf by thumbprint and must carry a key matching it.
  // ASSERT_TRUE returns before GetPrivateKey is dereferenced when the key is absent.
  static void ExpectClientWithKey(const Certificate& loaded) {
    EXPECT_EQ(loaded.Thumbprint(), client_->Thumbprint());
    ASSERT_TRUE(loaded.HasPrivateKey());
    EXPECT_TRUE(loaded.GetPrivateKey()->Matches(*client_));
  }

  static inline std::optional<TestCa> ca_;
  static inline std::optional<Certificate> client_;
};

// All four pairings are covered: a blob written with no password or with "" must open with either.
TEST_F(CertHelpersTest, BlobWithoutPasswordOpensWithAbsentOrEmptyPassword) {
  for (const Password written : {Password{}, Password{""}}) {
    const Bytes blob = WritePkcs12(*client_, written);
    for (const Password given : {Password{}, Password{""}}) {
      ExpectClientWithKey(CertHelpers::LoadPkcs12(blob, given));
    }
  }
}

// Passwords are not trimmed, so a blob protected with " padded " opens only with " padded ". It
// does not open with "padded", with an absent password or with "", and whitespace-only passwords
// behave the same way.
TEST_F(CertHelpersTest, PasswordIsUsedUnchanged) {
  for (const std::string password : {"protection-key", "  ", " padded "}) {
    const Bytes blob = WritePkcs12(*client_, password);
    ExpectClientWithKey(CertHelpers::LoadPkcs12(blob, password));
    EXPECT_THROW(CertHelpers::LoadPkcs12(blob, std::nullopt), CryptoError) << password;
    EXPECT_THROW(CertHelpers::LoadPkcs12(blob, ""), CryptoError) << password;
  }
  const Bytes blob = WritePkcs12(*client_, " padded ");
  EXPECT_THROW(CertHelpers::LoadPkcs12(blob, "padded"), CryptoError);
}

TEST_F(CertHelpersTest, AbsentDataIsAnArgumentErrorNamingData) {
  for (const Password password : {Password{}, Password{""}, Password{"pw"}}) {
    try {
      CertHelpers::LoadPkcs12(std::nullopt, password);
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.ParamName(), "data");
    }
  }
}

// Cutting 10 bytes from a valid blob, an empty buffer and a two-byte fragment must all fail as a
// CryptoError rather than some other error.
TEST_F(CertHelpersTest, DamagedOrEmptyDataIsACryptoError) {
  Bytes damaged = WritePkcs12(*client_, "pw");
  damaged.resize(damaged.size() - 10);
  const Bytes empty;
  for (const Bytes& bad : {damaged, empty, Bytes{0x30, 0x80}}) {
    EXPECT_THROW(CertHelpers::LoadPkcs12(bad, "pw"), CryptoError);
  }
}

// The text mixes a private key, the first certificate, a certificate request, a CERTIFICATE block
// whose body is not base64, and the second certificate. Only the two real certificates come back,
// in order. The block that is not base64 is skipped, and the first certificate loses the key that
// preceded it.
TEST_F(CertHelpersTest, ImportPemChainKeepsOnlyCertificatesInTextOrder) {
  const Certificate first = ca_->IssueServer({"first.example"});
  const Certificate second = ca_->IssueServer({"second.example"});
  const std::string request =
      CertificateRequest::Build(DistinguishedName::CommonName("x"), {}, *first.GetPrivateKey())
          .ToPem();
  const std::string text = first.GetPrivateKey()->ToPem() + first.ToPem() + request +
                           "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n" +
                           second.ToPem();
  const auto chain = CertHelpers::ImportPemChain(text);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_TRUE(chain[0] == first);
  EXPECT_TRUE(chain[1] == second);
  EXPECT_FALSE(chain[0].HasPrivateKey());
}

// An absent text, an empty one, text without PEM and a PEM holding only a key all yield an empty
// list without throwing.
TEST_F(CertHelpersTest, ImportPemChainWithoutCertificatesIsEmpty) {
  const std::string key_only = client_->GetPrivateKey()->ToPem();
  for (const std::optional<std::string_view> text :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{"plain text"}, std::optional<std::string_view>{key_only}}) {
    EXPECT_TRUE(CertHelpers::ImportPemChain(text).empty());
  }
}

// Unlike the block skipped above, "MAA=" is valid base64 but not a certificate. It makes the whole
// import throw, even though a valid CA certificate comes before it.
TEST_F(CertHelpersTest, ImportPemChainFailsAsAWholeOnAnInvalidCertificateBlock) {
  const std::string text =
      ca_->AuthorityPem() + "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n";
  EXPECT_THROW(CertHelpers::ImportPemChain(text), CryptoError);
}

}  // namespace
}  // namespace tallwick::models
