/*
 * Wraps an OpenSSL key that carries only a public half. It is read and written as
 * SubjectPublicKeyInfo DER, and PEM is that DER under the "PUBLIC KEY" label. Copies take a new
 * reference through ShareEvpPkey.
 */
#include "platform/crypto/public_key.h"

#include "platform/core/errors.h"
#include "platform/crypto/openssl_util.h"
#include "platform/crypto/pem.h"

namespace tallwick::platform::crypto {

PublicKey::PublicKey(EvpPkeyPtr key) : key_(std::move(key)) {
  if (!key_) throw ArgumentError("key");
}

PublicKey::PublicKey(const PublicKey& other) : key_(ShareEvpPkey(other.key_.get())) {}

PublicKey& PublicKey::operator=(const PublicKey& other) {
  if (this != &other) key_ = ShareEvpPkey(other.key_.get());
  return *this;
}

PublicKey PublicKey::FromDer(ByteView der) {
  const unsigned char* p = der.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, OpenSslLength(der.size(), "Public key too large")));
  // Trailing bytes after a well-formed key are refused like unparsable input, so the buffer must
  // hold exactly one key.
  if (!key || p != der.data() + der.size()) ThrowCryptoError("Could not parse a public key");
  return PublicKey(std::move(key));
}

PublicKey PublicKey::FromPem(std::string_view pem) {
  for (const PemBlock& block : FindPemBlocks(pem)) {
    // Only the first "PUBLIC KEY" block counts; blocks with other labels, such as certificates,
    // are skipped.
    if (block.label == "PUBLIC KEY") return FromDer(block.content);
  }
  throw CryptoError("The PEM text holds no public key.");
}

Bytes PublicKey::ToDer() const {
  return EncodeDer(key_.get(), i2d_PUBKEY, "Could not encode a public key");
}

std::string PublicKey::ToPem() const {
  return EncodePem("PUBLIC KEY", ToDer());
}

int PublicKey::Bits() const noexcept {
  return EVP_PKEY_get_bits(key_.get());
}

bool operator==(const PublicKey& a, const PublicKey& b) noexcept {
  const bool equal = EVP_PKEY_eq(a.key_.get(), b.key_.get()) == 1;
  ClearOpenSslErrors();  // comparing keys of different types queues an error
  return equal;
}

}  // namespace tallwick::platform::crypto
