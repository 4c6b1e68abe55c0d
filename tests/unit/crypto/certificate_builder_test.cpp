/*
 * Checks which X.509 extensions CreateSelfSigned and IssueCertificate write for a
 * CertificateProfile, and which profiles they refuse. Two helpers inspect the built certificate
 * through its OpenSSL handle: one lists extension identifiers in stored order, the other reports
 * whether an extension is marked critical. Minimal builds a small profile with a subject and a
 * validity window running from a day ago to a day ahead.
 */
#include "platform/crypto/certificate_builder.h"

#include <gtest/gtest.h>

#include "fixtures/test_ca.h"
#include "platform/core/errors.h"
#include "platform/crypto/openssl_util.h"

namespace tallwick::platform::crypto {
namespace {

using testing::DaysFromNow;
using testing::TestCa;

std::vector<int> ExtensionNids(const Certificate& c) {
  std::vector<int> nids;
  for (int i = 0; i < X509_get_ext_count(c.NativeHandle()); ++i) {
    nids.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(c.NativeHandle(), i))));
  }
  return nids;
}

bool IsCritical(const Certificate& c, int nid) {
  // Searching from -1 finds only the first extension with that identifier. A missing extension
  // yields a negative index and counts as not critical.
  const int at = X509_get_ext_by_NID(c.NativeHandle(), nid, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(c.NativeHandle(), at)) == 1;
}

CertificateProfile Minimal(std::vector<std::string> dns_names = {}) {
  CertificateProfile profile;
  profile.subject = DistinguishedName::CommonName("test");
  profile.dns_names = std::move(dns_names);
  profile.not_before = DaysFromNow(-1);
  profile.not_after = DaysFromNow(1);
  return profile;
}

// With no usages or authority settings, the only extension written is a non-critical subject
// alternative name. When there are no DNS names, even that extension is left out.
TEST(CertificateBuilder, DefaultProfileAddsNothingButTheSubjectAlternativeName) {
  const PrivateKey key = PrivateKey::GenerateEc();
  EXPECT_EQ(ExtensionNids(CreateSelfSigned(Minimal({"a.example"}), key)),
            std::vector<int>{NID_subject_alt_name});
  EXPECT_FALSE(IsCritical(CreateSelfSigned(Minimal({"a.example"}), key), NID_subject_alt_name));
  EXPECT_TRUE(ExtensionNids(CreateSelfSigned(Minimal(), key)).empty());
}

// A TestCa root must carry critical basic constraints and a critical key usage that permits
// certificate signing, plus a subject key identifier. The leaf it issues is not an authority and
// is limited to server authentication.
TEST(CertificateBuilder, AuthorityProfileCarriesConstraintsUsagesAndIdentifiers) {
  const TestCa ca = TestCa::CreateRoot();
  const Certificate& root = ca.Authority();
  EXPECT_TRUE(root.IsCertificateAuthority());
  EXPECT_TRUE(IsCritical(root, NID_basic_constraints));
  EXPECT_TRUE(IsCritical(root, NID_key_usage));
  EXPECT_TRUE(X509_get_key_usage(root.NativeHandle()) & KU_KEY_CERT_SIGN);
  EXPECT_NE(X509_get0_subject_key_id(root.NativeHandle()), nullptr);

  const Certificate leaf = ca.IssueServer({"site.example"});
  EXPECT_FALSE(leaf.IsCertificateAuthority());
  EXPECT_EQ(X509_get_extended_key_usage(leaf.NativeHandle()),
            static_cast<uint32_t>(XKU_SSL_SERVER));
  // The leaf's authority key identifier names the root's key.
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(leaf.NativeHandle()),
                                  X509_get0_subject_key_id(root.NativeHandle())),
            0);
}

TEST(CertificateBuilder, ExtendedKeyUsageFlagsCombine) {
  CertificateProfile profile = Minimal();
  // The enum flags combine with |, and both usages are reported on the built certificate.
  profile.extended_key_usage = ExtendedKeyUsage::ServerAuth | ExtendedKeyUsage::ClientAuth;
  const Certificate c = CreateSelfSigned(profile, PrivateKey::GenerateEc());
  EXPECT_EQ(X509_get_extended_key_usage(c.NativeHandle()),
            static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
}

TEST(CertificateBuilder, RefusesUnusableInput) {
  const PrivateKey key = PrivateKey::GenerateEc();
  CertificateProfile reversed = Minimal();
  std::swap(reversed.not_before, reversed.not_after);
  EXPECT_THROW(CreateSelfSigned(reversed, key), ArgumentError);

  // A DNS name containing bytes outside ASCII is refused as an argument error.
  EXPECT_THROW(CreateSelfSigned(Minimal({"b\xC3\xBC"
                                         "cher.example"}),
                                key),
               ArgumentError);
  CertificateProfile bad_ip = Minimal();
  // 300 exceeds the 0 to 255 range of an IPv4 octet.
  bad_ip.ip_addresses = {"300.1.1.1"};
  EXPECT_THROW(CreateSelfSigned(bad_ip, key), ArgumentError);
  CertificateProfile bad_attribute = Minimal();
  // Parse accepts the unknown attribute type, so the refusal comes from the builder.
  bad_attribute.subject = DistinguishedName::Parse("XYZ=1");
  EXPECT_THROW(CreateSelfSigned(bad_attribute, key), ArgumentError);

  const TestCa ca = TestCa::CreateRoot();
  // Issuing needs the authority's private key, so an issuer certificate stripped of its key is
  // refused.
  EXPECT_THROW(IssueCertificate(Minimal(), key.GetPublicKey(), ca.Authority().WithoutPrivateKey()),
               ArgumentError);
}

}  // namespace
}  // namespace tallwick::platform::crypto
