#pragma once

// A private key (RSA or EC) with its public half.

#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/crypto/openssl_handles.h"
#include "platform/crypto/public_key.h"

namespace tallwick::platform::crypto {

class Certificate;

class PrivateKey {
 public:
  // Takes over one reference of `key`, which must not be null and must hold a private key.
  explicit PrivateKey(EvpPkeyPtr key);
  PrivateKey(const PrivateKey& other);
  PrivateKey& operator=(const PrivateKey& other);
  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;
  ~PrivateKey() = default;

  // A new RSA key pair (public exponent 65537). ArgumentError below 1024 bits.
  static PrivateKey GenerateRsa(int bits = 2048);
  // A new EC key pair on a named curve ("P-256", "P-384", ...).
  static PrivateKey GenerateEc(std::string_view curve = "P-256");

  // The first key block of a PEM text labelled "PRIVATE KEY" (PKCS#8), "RSA PRIVATE KEY" or
  // "EC PRIVATE KEY"; other blocks are skipped. CryptoError when there is none, when it is
  // malformed, and for "ENCRYPTED PRIVATE KEY" (encrypted keys are not supported).
  static PrivateKey FromPem(std::string_view pem);
  // Unencrypted PKCS#8 DER, or the traditional RSA or EC DER forms.
  static PrivateKey FromDer(ByteView der);

  // Unencrypted PKCS#8: PEM with the label "PRIVATE KEY", or DER.
  std::string ToPem() const;
  Bytes ToPkcs8Der() const;

  PublicKey GetPublicKey() const;
  int Bits() const noexcept;

  // Whether this key is the private half of the public key.
  bool Matches(const PublicKey& key) const noexcept;
  // Whether this key is the private half of the certificate's public key.
  bool Matches(const Certificate& certificate) const noexcept;

  evp_pkey_st* NativeHandle() const noexcept { return key_.get(); }

 private:
  EvpPkeyPtr key_;
};

}  // namespace tallwick::platform::crypto
