/*
 * Builds and signs X.509 version 3 certificates from a CertificateProfile. Each public entry point
 * picks the subject key, an optional issuer and the signing key, then calls Build. Build sets a
 * random serial, the names, the validity and the public key, adds the profile's extensions and
 * signs with SHA-256. Every extension except the subject alternative name is written as OpenSSL
 * configuration text made by the helpers here. Issuing checks first that the issuer carries a
 * private key, and a request's signature is checked before its names and key are used.
 */
#include "platform/crypto/certificate_builder.h"

#include <openssl/rand.h>

#include <array>

#include "platform/core/errors.h"
#include "platform/crypto/openssl_util.h"
#include "platform/crypto/x509_support.h"

namespace tallwick::platform::crypto {
namespace {

void SetRandomSerial(X509* certificate) {
  // 127 random bits: positive and well within the 20 octets that RFC 5280 allows.
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    ThrowCryptoError("Could not draw a random serial number");
  }
  // The first byte is the most significant, since BN_bin2bn reads big-endian. Clearing its top bit
  // keeps the DER INTEGER positive without a padding octet, and setting its low bit keeps it
  // nonzero. A drawn 0xFE becomes 0x7F, and 0x80 becomes 0x01.
  bytes[0] &= 0x7F;
  bytes[0] |= 0x01;  // never zero, always 16 octets
  BignumPtr value(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  // X509_get_serialNumber returns the certificate's own ASN1_INTEGER, so BN_to_ASN1_INTEGER writes
  // the value into the certificate in place.
  if (!value || BN_to_ASN1_INTEGER(value.get(), X509_get_serialNumber(certificate)) == nullptr) {
    ThrowCryptoError("Could not set a serial number");
  }
}

void AddExtension(X509* certificate, X509ExtensionPtr extension, const char* what) {
  // A null extension from a failed creation is reported with the same message as a failed add.
  // X509_add_ext stores its own copy, so the extension passed in is freed on return.
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    ThrowCryptoError(std::string("Could not add the extension ") + what);
  }
}

// An extension from OpenSSL's configuration syntax; only called with texts made here.
void AddConfExtension(X509* certificate, X509V3_CTX* ctx, int nid, const std::string& value) {
  // The error names the extension by its OpenSSL short name, for example "basicConstraints".
  AddExtension(certificate, X509ExtensionPtr(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str())),
               OBJ_nid2sn(nid));
}

std::string KeyUsageText(KeyUsage usage) {
  // Key usage is always marked critical, and the names follow this fixed order whatever order the
  // flags were combined in: DigitalSignature|KeyEncipherment gives
  // "critical,digitalSignature,keyEncipherment".
  std::string text = "critical";
  const auto add = [&](KeyUsage flag, const char* name) {
    if (HasFlag(usage, flag)) text.append(",").append(name);
  };
  add(KeyUsage::DigitalSignature, "digitalSignature");
  add(KeyUsage::KeyEncipherment, "keyEncipherment");
  add(KeyUsage::KeyAgreement, "keyAgreement");
  add(KeyUsage::KeyCertSign, "keyCertSign");
  add(KeyUsage::CrlSign, "cRLSign");
  return text;
}

std::string ExtendedKeyUsageText(ExtendedKeyUsage usage) {
  // No "critical" prefix, so the extension is non-critical; ServerAuth|ClientAuth gives
  // "serverAuth,clientAuth".
  std::string text;
  const auto add = [&](ExtendedKeyUsage flag, const char* name) {
    if (!HasFlag(usage, flag)) return;
    if (!text.empty()) text.push_back(',');
    text.append(name);
  };
  add(ExtendedKeyUsage::ServerAuth, "serverAuth");
  add(ExtendedKeyUsage::ClientAuth, "clientAuth");
  return text;
}

// Fills and signs a certificate. With `issuer` null the certificate is self-signed and
// `signing_key` is its own key. `subject_override` replaces the profile's subject (used for the
// exact name of a certificate request).
X509Ptr Build(const CertificateProfile& profile, const X509_NAME* subject_override,
              EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* signing_key) {
  // Checked before anything is allocated; equal times are rejected too.
  if (profile.not_after <= profile.not_before) {
    throw ArgumentError("profile", "The validity period ends before it begins.");
  }
  X509Ptr certificate(X509_new());
  if (!certificate) ThrowCryptoError("Could not allocate a certificate");
  X509* x = certificate.get();
  SetRandomSerial(x);

  // own_subject stays empty when an override is given; subject borrows from whichever one applies,
  // and both live until the end of Build.
  const X509NamePtr own_subject = subject_override ? X509NamePtr() : EncodeName(profile.subject);
  const X509_NAME* subject = subject_override ? subject_override : own_subject.get();
  // The issuer name is the issuer's subject, or the certificate's own subject when self-signed.
  // The chain of calls stops at the first failure.
  if (X509_set_version(x, X509_VERSION_3) != 1 || X509_set_subject_name(x, subject) != 1 ||
      X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : subject) != 1 ||
      X509_set_pubkey(x, subject_key) != 1) {
    ThrowCryptoError("Could not fill a certificate");
  }
  SetTime(X509_getm_notBefore(x), profile.not_before);
  SetTime(X509_getm_notAfter(x), profile.not_after);

  X509V3_CTX ctx;
  // The context gives subjectKeyIdentifier "hash" the subject's public key and
  // authorityKeyIdentifier the issuer's key id. That is why it is set after X509_set_pubkey, and
  // why a self-signed certificate is its own issuer here.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);

  if (profile.certificate_authority) {
    std::string text = *profile.certificate_authority ? "critical,CA:TRUE" : "critical,CA:FALSE";
    // A path length is written only for CA:TRUE and is ignored otherwise; true with a path length
    // of 0 gives "critical,CA:TRUE,pathlen:0".
    if (*profile.certificate_authority && profile.path_length) {
      text += ",pathlen:" + std::to_string(*profile.path_length);
    }
    AddConfExtension(x, &ctx, NID_basic_constraints, text);
  }
  if (profile.key_usage != KeyUsage::None) {
    AddConfExtension(x, &ctx, NID_key_usage, KeyUsageText(profile.key_usage));
  }
  if (profile.extended_key_usage != ExtendedKeyUsage::None) {
    AddConfExtension(x, &ctx, NID_ext_key_usage, ExtendedKeyUsageText(profile.extended_key_usage));
  }
  if (!profile.dns_names.empty() || !profile.ip_addresses.empty()) {
    AddExtension(x, MakeSubjectAltName(profile.dns_names, profile.ip_addresses), "subjectAltName");
  }
  if (profile.key_identifiers) {
    AddConfExtension(x, &ctx, NID_subject_key_identifier, "hash");
    // With "keyid:always" the extension cannot be made when the issuer has no key id, so it is
    // added only when one exists; self-signed certificates get only the subject key identifier.
    if (issuer != nullptr && X509_get0_subject_key_id(issuer) != nullptr) {
      AddConfExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    }
  }

  // Signing comes last because any later change to the certificate would invalidate the signature.
  if (X509_sign(x, signing_key, EVP_sha256()) <= 0)
    ThrowCryptoError("Could not sign a certificate");
  return certificate;
}

// The pointer is borrowed from issuer and is valid only while issuer lives. Callers call this
// before anything else, so a missing key fails early.
EVP_PKEY* IssuerKey(const Certificate& issuer) {
  if (!issuer.HasPrivateKey()) {
    throw ArgumentError("issuer", "The issuing certificate has no private key.");
  }
  return issuer.NativePrivateKey();
}

}  // namespace

Certificate CreateSelfSigned(const CertificateProfile& profile, const PrivateKey& key) {
  // Passing a null issuer and the same key as both subject key and signing key is what makes the
  // certificate self-signed.
  X509Ptr certificate = Build(profile, nullptr, key.NativeHandle(), nullptr, key.NativeHandle());
  return Certificate(std::move(certificate), ShareEvpPkey(key.NativeHandle()));
}

Certificate IssueCertificate(const CertificateProfile& profile, const PublicKey& subject_key,
                             const Certificate& issuer) {
  EVP_PKEY* signing_key = IssuerKey(issuer);
  return Certificate(
      Build(profile, nullptr, subject_key.NativeHandle(), issuer.NativeHandle(), signing_key));
}

Certificate IssueCertificate(const CertificateRequest& request, CertificateProfile profile,
                             const Certificate& issuer) {
  EVP_PKEY* signing_key = IssuerKey(issuer);
  // Checked after IssuerKey, so a missing issuer key is reported before a bad request.
  if (!request.VerifySignature()) {
    throw CryptoError("The certificate request's signature does not verify.");
  }
  // profile is taken by value, so filling it in leaves the caller's copy untouched. Only DNS names
  // come from the request; its IP addresses are not read.
  if (profile.dns_names.empty()) profile.dns_names = request.DnsNames();
  // When the profile has no subject, the request's X509_NAME is used as it stands, keeping its
  // exact encoding.
  const X509_NAME* subject =
      profile.subject.Empty() ? X509_REQ_get_subject_name(request.NativeHandle()) : nullptr;
  // Kept in a local so its native handle stays valid for the whole of Build.
  const PublicKey key = request.GetPublicKey();
  return Certificate(
      Build(profile, subject, key.NativeHandle(), issuer.NativeHandle(), signing_key));
}

}  // namespace tallwick::platform::crypto
