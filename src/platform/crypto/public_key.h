#pragma once

// A public key (RSA or EC), as carried by certificates and certificate requests.

#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/crypto/openssl_handles.h"

namespace tallwick::platform::crypto {

class PublicKey {
 public:
  // Takes over one reference of `key`, which must not be null.
  explicit PublicKey(EvpPkeyPtr key);
  PublicKey(const PublicKey& other);
  PublicKey& operator=(const PublicKey& other);
  PublicKey(PublicKey&&) noexcept = default;
  PublicKey& operator=(PublicKey&&) noexcept = default;
  ~PublicKey() = default;

  // SubjectPublicKeyInfo DER, or PEM with the label "PUBLIC KEY". CryptoError when malformed.
  static PublicKey FromDer(ByteView der);
  static PublicKey FromPem(std::string_view pem);

  Bytes ToDer() const;
  std::string ToPem() const;
  // Size of the key in bits (2048 for RSA-2048, 256 for P-256).
  int Bits() const noexcept;

  evp_pkey_st* NativeHandle() const noexcept { return key_.get(); }

  friend bool operator==(const PublicKey& a, const PublicKey& b) noexcept;

 private:
  EvpPkeyPtr key_;
};

}  // namespace tallwick::platform::crypto
