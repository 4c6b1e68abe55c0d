#pragma once

// An X.509 certificate, optionally together with its private key.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/date_time_offset.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/openssl_handles.h"
#include "platform/crypto/private_key.h"
#include "platform/crypto/public_key.h"

namespace tallwick::platform::crypto {

// Copies share the underlying OpenSSL objects (reference counted); a certificate is never
// modified after construction, so copies may be used from any thread.
class Certificate {
 public:
  // Takes over one reference of `certificate` (must not be null) and of `key` (may be null). The
  // key is not checked against the certificate; WithPrivateKey does that.
  explicit Certificate(X509Ptr certificate, EvpPkeyPtr key = {});
  Certificate(const Certificate& other);
  Certificate& operator=(const Certificate& other);
  Certificate(Certificate&&) noexcept = default;
  Certificate& operator=(Certificate&&) noexcept = default;
  ~Certificate() = default;

  // A DER-encoded certificate (the whole input). CryptoError when it is not one.
  static Certificate FromDer(ByteView der);
  // The first "CERTIFICATE" block of a PEM text. CryptoError when there is none or it is invalid.
  static Certificate FromPem(std::string_view pem);

  // This certificate with `key` attached. CryptoError when the key does not belong to it.
  Certificate WithPrivateKey(const PrivateKey& key) const;
  // This certificate without its key.
  Certificate WithoutPrivateKey() const;

  Bytes ToDer() const;
  std::string ToPem() const;

  // RFC 4514 text, most specific attribute first: "CN=worker-1, O=Tallwick".
  std::string Subject() const;
  std::string Issuer() const;
  // The serial number in upper-case hexadecimal, without leading zeros ("0" for zero).
  std::string SerialNumber() const;
  DateTimeOffset NotBefore() const;
  DateTimeOffset NotAfter() const;
  // SHA-256 of the DER encoding: 64 upper-case hexadecimal digits.
  std::string Thumbprint() const;
  // The DNS names of the subject alternative name extension, in order.
  std::vector<std::string> DnsNames() const;
  // Whether the basic constraints extension marks the certificate as a certificate authority.
  bool IsCertificateAuthority() const noexcept;
  bool IsSelfIssued() const noexcept;

  PublicKey GetPublicKey() const;
  bool HasPrivateKey() const noexcept { return key_ != nullptr; }
  std::optional<PrivateKey> GetPrivateKey() const;

  x509_st* NativeHandle() const noexcept { return certificate_.get(); }
  // Null without a private key.
  evp_pkey_st* NativePrivateKey() const noexcept { return key_.get(); }

  // Same encoding; the private key plays no part.
  friend bool operator==(const Certificate& a, const Certificate& b) noexcept;

 private:
  X509Ptr certificate_;
  EvpPkeyPtr key_;
};

// An ordered list of certificates (a chain is leaf first, root last, unless told otherwise).
using CertificateCollection = std::vector<Certificate>;

}  // namespace tallwick::platform::crypto
