#include "platform/crypto/pkcs12.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures/test_ca.h"
#include "platform/core/errors.h"
#include "platform/crypto/openssl_util.h"

namespace tallwick::platform::crypto {
namespace {

using testing::TestCa;
using testing::TestKeyType;

struct Pkcs7StackFree {
  void operator()(STACK_OF(PKCS7) * s) const noexcept { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct SafeBagStackFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const noexcept {
    sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
  }
};
using Pkcs7Stack = std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackFree>;
using BagStack = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagStackFree>;

class Pkcs12Test : public ::testing::Test {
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

  static void ExpectSameCertificateWithKey(const Pkcs12Contents& read) {
    EXPECT_EQ(read.certificate.Thumbprint(), client_->Thumbprint());
    ASSERT_TRUE(read.certificate.HasPrivateKey());
    EXPECT_TRUE(read.certificate.GetPrivateKey()->Matches(*client_));
  }

  static inline std::optional<TestCa> ca_;
  static inline std::optional<Certificate> client_;
};

TEST_F(Pkcs12Test, RoundTripsWithAPassword) {
  for (const std::string password : {"s3cret", "   ", "pässwörd"}) {
    const Bytes blob = WritePkcs12(*client_, password);
    const Pkcs12Contents read = ReadPkcs12(blob, password);
    ExpectSameCertificateWithKey(read);
    EXPECT_TRUE(read.chain.empty());
  }
}

TEST_F(Pkcs12Test, WithoutPasswordOpensWithAbsentOrEmptyPassword) {
  for (const std::optional<std::string_view> written :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""}}) {
    const Bytes blob = WritePkcs12(*client_, written);
    for (const std::optional<std::string_view> read_with :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{""}}) {
      ExpectSameCertificateWithKey(ReadPkcs12(blob, read_with));
    }
    EXPECT_THROW(ReadPkcs12(blob, "x"), CryptoError);
  }
}

TEST_F(Pkcs12Test, WrongOrMissingPasswordFails) {
  const Bytes blob = WritePkcs12(*client_, "right");
  for (const std::optional<std::string_view> wrong :
       {std::optional<std::string_view>{"wrong"}, std::optional<std::string_view>{"right "},
        std::optional<std::string_view>{}, std::optional<std::string_view>{""}}) {
    EXPECT_THROW(ReadPkcs12(blob, wrong), CryptoError) << wrong.value_or("<absent>");
  }
}

TEST_F(Pkcs12Test, DamagedDataFails) {
  const Bytes blob = WritePkcs12(*client_, "pw");
  Bytes flipped = blob;
  flipped[flipped.size() / 2] ^= 0x01;
  const Bytes truncated(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(blob.size() / 2));
  for (const Bytes& bad : {Bytes{}, Bytes{0x30, 0x00}, truncated, flipped}) {
    EXPECT_THROW(ReadPkcs12(bad, "pw"), CryptoError);
  }
}

TEST_F(Pkcs12Test, CarriesTheChainAfterTheCertificate) {
  const Bytes blob = WritePkcs12(*client_, "pw", {ca_->Authority()});
  const Pkcs12Contents read = ReadPkcs12(blob, "pw");
  ExpectSameCertificateWithKey(read);
  ASSERT_EQ(read.chain.size(), 1u);
  EXPECT_TRUE(read.chain[0] == ca_->Authority());
  EXPECT_FALSE(read.chain[0].HasPrivateKey());
}

TEST_F(Pkcs12Test, RefusesToWriteACertificateWithoutKey) {
  EXPECT_THROW(WritePkcs12(client_->WithoutPrivateKey(), "pw"), ArgumentError);
}

// The algorithms of a password-protected container: HMAC-SHA-256 integrity and PBES2 for both the
// certificate bag and the shrouded key.
TEST_F(Pkcs12Test, PasswordProtectionUsesModernAlgorithms) {
  const Bytes blob = WritePkcs12(*client_, "pw");
  const unsigned char* p = blob.data();
  const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(blob.size())));
  ASSERT_TRUE(p12);

  const X509_ALGOR* mac_algorithm = nullptr;
  PKCS12_get0_mac(nullptr, &mac_algorithm, nullptr, nullptr, p12.get());
  ASSERT_NE(mac_algorithm, nullptr);
  const ASN1_OBJECT* mac_oid = nullptr;
  X509_ALGOR_get0(&mac_oid, nullptr, nullptr, mac_algorithm);
  EXPECT_EQ(OBJ_obj2nid(mac_oid), NID_sha256);

  const Pkcs7Stack safes(PKCS12_unpack_authsafes(p12.get()));
  ASSERT_TRUE(safes);
  int encrypted_safes = 0;
  int shrouded_keys = 0;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
      ++encrypted_safes;
      EXPECT_EQ(OBJ_obj2nid(safe->d.encrypted->enc_data->algorithm->algorithm), NID_pbes2);
      continue;
    }
    const BagStack bags(PKCS12_unpack_p7data(safe));
    ASSERT_TRUE(bags);
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
      EXPECT_NE(PKCS12_SAFEBAG_get_nid(bag), NID_keyBag) << "a plain key in a protected container";
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
      ++shrouded_keys;
      const X509_ALGOR* key_algorithm = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &key_algorithm, nullptr);
      const ASN1_OBJECT* key_oid = nullptr;
      X509_ALGOR_get0(&key_oid, nullptr, nullptr, key_algorithm);
      EXPECT_EQ(OBJ_obj2nid(key_oid), NID_pbes2);
    }
  }
  EXPECT_EQ(encrypted_safes, 1);
  EXPECT_EQ(shrouded_keys, 1);
}

}  // namespace
}  // namespace tallwick::platform::crypto
