#include "platform/crypto/private_key.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "platform/core/errors.h"
#include "platform/crypto/openssl_util.h"

namespace tallwick::platform::crypto {
namespace {

// The traditional ("RSA PRIVATE KEY", "EC PRIVATE KEY") PEM form, which other tools still write.
std::string TraditionalPem(const PrivateKey& key) {
  BioPtr bio = NewMemoryBio();
  EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), key.NativeHandle(), nullptr, nullptr, 0,
                                                 nullptr, nullptr),
            1);
  return MemoryBioText(bio.get());
}

TEST(PrivateKey, GeneratesRsaOfTheRequestedSize) {
  const PrivateKey key = PrivateKey::GenerateRsa(2048);
  EXPECT_EQ(key.Bits(), 2048);
  EXPECT_EQ(key.GetPublicKey().Bits(), 2048);
  EXPECT_THROW(PrivateKey::GenerateRsa(512), ArgumentError);
}

TEST(PrivateKey, WritesPkcs8AndReadsPkcs8AndTraditionalForms) {
  struct Case {
    const char* name;
    PrivateKey key;
    const char* traditional_label;
  };
  const Case cases[] = {
      {"rsa", PrivateKey::GenerateRsa(2048), "-----BEGIN RSA PRIVATE KEY-----"},
      {"ec", PrivateKey::GenerateEc("P-256"), "-----BEGIN EC PRIVATE KEY-----"},
  };
  for (const Case& c : cases) {
    const std::string pkcs8 = c.key.ToPem();
    EXPECT_EQ(pkcs8.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << c.name;
    EXPECT_TRUE(PrivateKey::FromPem(pkcs8).Matches(c.key.GetPublicKey())) << c.name;

    const std::string traditional = TraditionalPem(c.key);
    EXPECT_NE(traditional.find(c.traditional_label), std::string::npos) << c.name;
    // Preceded by an unrelated block, as in a bundle file.
    const std::string text = c.key.GetPublicKey().ToPem() + traditional;
    EXPECT_TRUE(PrivateKey::FromPem(text).Matches(c.key.GetPublicKey())) << c.name;
  }
}

TEST(PrivateKey, RefusesTextWithoutAUsableKey) {
  const PrivateKey key = PrivateKey::GenerateEc();
  const std::string encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nQUJD\n-----END ENCRYPTED PRIVATE KEY-----\n";
  const std::string garbage = "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n";
  for (const std::string& text : {std::string(), key.GetPublicKey().ToPem(), encrypted, garbage}) {
    EXPECT_THROW(PrivateKey::FromPem(text), CryptoError) << text;
  }
}

TEST(PrivateKey, DecodesKeysOfEveryFormInARowWithFailuresInBetween) {
  // One thread reuses one decoder: a failed decoding must leave nothing behind for the next.
  const PrivateKey rsa = PrivateKey::GenerateRsa(2048);
  const PrivateKey ec = PrivateKey::GenerateEc();
  const std::string garbage = "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n";
  Bytes trailing = rsa.ToPkcs8Der();
  trailing.push_back(0);
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(PrivateKey::FromPem(rsa.ToPem()).Matches(rsa.GetPublicKey()));
    EXPECT_THROW(PrivateKey::FromPem(garbage), CryptoError);
    EXPECT_TRUE(PrivateKey::FromPem(TraditionalPem(ec)).Matches(ec.GetPublicKey()));
    EXPECT_THROW(PrivateKey::FromDer(trailing), CryptoError);
    EXPECT_TRUE(PrivateKey::FromPem(ec.ToPem()).Matches(ec.GetPublicKey()));
    EXPECT_TRUE(PrivateKey::FromPem(TraditionalPem(rsa)).Matches(rsa.GetPublicKey()));
  }
}

TEST(PrivateKey, MatchesOnlyItsOwnPublicKey) {
  const PrivateKey a = PrivateKey::GenerateEc();
  const PrivateKey b = PrivateKey::GenerateEc();
  const PrivateKey rsa = PrivateKey::GenerateRsa(2048);
  EXPECT_TRUE(a.Matches(a.GetPublicKey()));
  EXPECT_FALSE(a.Matches(b.GetPublicKey()));
  EXPECT_FALSE(a.Matches(rsa.GetPublicKey()));
  EXPECT_TRUE(PublicKey::FromPem(a.GetPublicKey().ToPem()) == a.GetPublicKey());
}

}  // namespace
}  // namespace tallwick::platform::crypto
