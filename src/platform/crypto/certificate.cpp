/*
 * Wraps an OpenSSL X509 object and an optional EVP_PKEY private key in a value type whose copies
 * share those objects rather than duplicating them. FromDer and FromPem decode into a new wrapper.
 * WithPrivateKey and WithoutPrivateKey make new wrappers around the same certificate object. The
 * accessors read fields straight from the X509 handle and convert them through helpers such as
 * NameToText and ToDateTimeOffset. The constructor rejects a null certificate, and the accessors
 * pass the handle on without checking it.
 */
#include "platform/crypto/certificate.h"

#include "platform/core/errors.h"
#include "platform/crypto/openssl_util.h"
#include "platform/crypto/parse_context.h"
#include "platform/crypto/pem.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x509_support.h"

namespace tallwick::platform::crypto {

Certificate::Certificate(X509Ptr certificate, EvpPkeyPtr key)
    : certificate_(std::move(certificate)), key_(std::move(key)) {
  // Rejecting null here is what lets every accessor use certificate_ unchecked; a null key is
  // accepted and means the certificate carries no private key.
  if (!certificate_) throw ArgumentError("certificate");
}

Certificate::Certificate(const Certificate& other)
    : certificate_(ShareX509(other.certificate_.get())), key_(ShareEvpPkey(other.key_.get())) {}

Certificate& Certificate::operator=(const Certificate& other) {
  if (this != &other) {
    certificate_ = ShareX509(other.certificate_.get());
    key_ = ShareEvpPkey(other.key_.get());
  }
  return *this;
}

Certificate Certificate::FromDer(ByteView der) {
  const unsigned char* p = der.data();
  // The size must fit the long that d2i_X509 takes; OpenSslLength is given the message to use when
  // it does not.
  const long length = OpenSslLength(der.size(), "Certificate too large");
  // Decoded into an object of this thread's parse context, when it has one; a failed decode
  // frees the object and leaves null.
  X509* raw = X509_new_ex(CurrentParseContext(), nullptr);
  if (raw == nullptr) ThrowCryptoError("Could not parse a certificate");
  // d2i_X509 reuses the object in raw and moves p past the bytes it consumed; on success its
  // result is that same object, now owned by certificate.
  X509Ptr certificate(d2i_X509(&raw, &p, length));
  if (!certificate) ThrowCryptoError("Could not parse a certificate");
  // A valid certificate followed by extra bytes is rejected, so only input that is exactly one
  // certificate passes: 800 bytes of certificate plus 2 stray bytes leave p 2 short of the end.
  if (p != der.data() + der.size())
    throw CryptoError("Could not parse a certificate (trailing data)");
  return Certificate(std::move(certificate));
}

Certificate Certificate::FromPem(std::string_view pem) {
  // Blocks with other labels, such as a key placed before the certificate, are skipped. An invalid
  // first CERTIFICATE block throws from FromDer instead of falling through to a later one.
  for (const PemBlock& block : FindPemBlocks(pem)) {
    if (block.label == "CERTIFICATE") return FromDer(block.content);
  }
  throw CryptoError("The PEM text holds no certificate.");
}

Certificate Certificate::WithPrivateKey(const PrivateKey& key) const {
  // This is the only path shown that checks a key against the certificate; the constructor
  // attaches whatever key it is given.
  if (!key.Matches(*this)) {
    throw CryptoError("The private key does not match the certificate's public key.");
  }
  // The new wrapper shares this certificate object, and this object keeps its own key unchanged.
  return Certificate(ShareX509(certificate_.get()), ShareEvpPkey(key.NativeHandle()));
}

Certificate Certificate::WithoutPrivateKey() const {
  return Certificate(ShareX509(certificate_.get()));
}

Bytes Certificate::ToDer() const {
  return EncodeDer(certificate_.get(), i2d_X509, "Could not encode a certificate");
}

std::string Certificate::ToPem() const {
  return EncodePem("CERTIFICATE", ToDer());
}

std::string Certificate::Subject() const {
  return NameToText(X509_get_subject_name(certificate_.get()));
}

std::string Certificate::Issuer() const {
  return NameToText(X509_get_issuer_name(certificate_.get()));
}

std::string Certificate::SerialNumber() const {
  // Going through a BIGNUM lets BN_bn2hex print the value; a serial of 255 prints as "FF".
  BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate_.get()), nullptr));
  if (!serial) ThrowCryptoError("Could not read a serial number");
  std::unique_ptr<char, OpenSslFree> hex(BN_bn2hex(serial.get()));
  if (!hex) ThrowCryptoError("Could not print a serial number");
  // The text is copied into the returned string before hex releases the OpenSSL buffer.
  return hex.get();
}

DateTimeOffset Certificate::NotBefore() const {
  return ToDateTimeOffset(X509_get0_notBefore(certificate_.get()));
}

DateTimeOffset Certificate::NotAfter() const {
  return ToDateTimeOffset(X509_get0_notAfter(certificate_.get()));
}

std::string Certificate::Thumbprint() const {
  // The DER encoding is made afresh on each call, so the thumbprint is not cached.
  return Sha256Hex(ToDer());
}

std::vector<std::string> Certificate::DnsNames() const {
  // Null when the certificate has no subject alternative name; that null goes to DnsNamesOf as it
  // is.
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate_.get(), NID_subject_alt_name, nullptr, nullptr)));
  return DnsNamesOf(names.get());
}

bool Certificate::IsCertificateAuthority() const noexcept {
  return (X509_get_extension_flags(certificate_.get()) & EXFLAG_CA) != 0;
}

bool Certificate::IsSelfIssued() const noexcept {
  // X509_check_issued compares the issuer name with the subject name, plus key identifiers where
  // present; it does not verify the signature.
  return X509_check_issued(certificate_.get(), certificate_.get()) == X509_V_OK;
}

PublicKey Certificate::GetPublicKey() const {
  // X509_get0_pubkey hands over no reference, so the key is shared before the PublicKey takes it.
  EvpPkeyPtr key = ShareEvpPkey(X509_get0_pubkey(certificate_.get()));
  if (!key) ThrowCryptoError("Could not read a certificate's public key");
  return PublicKey(std::move(key));
}

std::optional<PrivateKey> Certificate::GetPrivateKey() const {
  if (!key_) return std::nullopt;
  return PrivateKey(ShareEvpPkey(key_.get()));
}

bool operator==(const Certificate& a, const Certificate& b) noexcept {
  return X509_cmp(a.certificate_.get(), b.certificate_.get()) == 0;
}

}  // namespace tallwick::platform::crypto
