#include "platform/crypto/private_key.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <utility>

#include "platform/core/errors.h"
#include "platform/crypto/certificate.h"
#include "platform/crypto/openssl_util.h"
#include "platform/crypto/pem.h"

namespace tallwick::platform::crypto {
namespace {

// Key material leaves memory zeroed.
struct CleansedBytes {
  Bytes bytes;
  ~CleansedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// OpenSSL 3.0 assembles a decoder chain for every key it decodes, and that costs far more than the
// decoding (about 0.8 ms against 0.04 ms for an RSA-2048 key), which tells when thousands of
// server certificates are loaded at once. Each thread keeps one decoder for unencrypted DER keys
// (PKCS#8 and the traditional RSA and EC forms) and reuses it.
class ThreadKeyDecoder {
 public:
  ThreadKeyDecoder()
      : context_(OSSL_DECODER_CTX_new_for_pkey(&decoded_, "DER", nullptr, nullptr, EVP_PKEY_KEYPAIR,
                                               nullptr, nullptr)) {}
  ~ThreadKeyDecoder() {
    OSSL_DECODER_CTX_free(context_);
    EVP_PKEY_free(decoded_);
  }
  ThreadKeyDecoder(const ThreadKeyDecoder&) = delete;
  ThreadKeyDecoder& operator=(const ThreadKeyDecoder&) = delete;

  // The key of the whole input; null when it holds none (or more than one key).
  EvpPkeyPtr Decode(ByteView der) {
    if (context_ == nullptr) return {};
    EVP_PKEY_free(std::exchange(decoded_, nullptr));
    const unsigned char* data = der.data();
    std::size_t length = der.size();
    const bool decoded = OSSL_DECODER_from_data(context_, &data, &length) == 1;
    EvpPkeyPtr key(std::exchange(decoded_, nullptr));
    if (!decoded || length != 0) return {};
    return key;
  }

 private:
  EVP_PKEY* decoded_ = nullptr;  // where the decoder puts its result
  OSSL_DECODER_CTX* context_;
};

}  // namespace

PrivateKey::PrivateKey(EvpPkeyPtr key) : key_(std::move(key)) {
  if (!key_) throw ArgumentError("key");
}

PrivateKey::PrivateKey(const PrivateKey& other) : key_(ShareEvpPkey(other.key_.get())) {}

PrivateKey& PrivateKey::operator=(const PrivateKey& other) {
  if (this != &other) key_ = ShareEvpPkey(other.key_.get());
  return *this;
}

PrivateKey PrivateKey::GenerateRsa(int bits) {
  if (bits < 1024) throw ArgumentError("bits", "RSA keys need at least 1024 bits.");
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    ThrowCryptoError("RSA key generation failed");
  }
  return PrivateKey(EvpPkeyPtr(raw));
}

PrivateKey PrivateKey::GenerateEc(std::string_view curve) {
  const std::string name(curve);
  EvpPkeyPtr key(EVP_EC_gen(name.c_str()));
  if (!key) ThrowCryptoError("EC key generation failed for the curve " + name);
  return PrivateKey(std::move(key));
}

PrivateKey PrivateKey::FromPem(std::string_view pem) {
  for (PemBlock& block : FindPemBlocks(pem)) {
    const CleansedBytes content{std::move(block.content)};
    if (block.label == "PRIVATE KEY" || block.label == "RSA PRIVATE KEY" ||
        block.label == "EC PRIVATE KEY") {
      return FromDer(content.bytes);
    }
    if (block.label == "ENCRYPTED PRIVATE KEY") {
      throw CryptoError("Encrypted private keys are not supported.");
    }
  }
  throw CryptoError("The PEM text holds no private key.");
}

PrivateKey PrivateKey::FromDer(ByteView der) {
  thread_local ThreadKeyDecoder decoder;
  if (EvpPkeyPtr key = decoder.Decode(der)) return PrivateKey(std::move(key));
  // What the reused decoder does not take goes the general way, which also reports the error.
  ClearOpenSslErrors();
  const unsigned char* p = der.data();
  EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, OpenSslLength(der.size(), "Key too large")));
  if (!key || p != der.data() + der.size()) ThrowCryptoError("Could not parse a private key");
  return PrivateKey(std::move(key));
}

std::string PrivateKey::ToPem() const {
  const CleansedBytes der{ToPkcs8Der()};
  return EncodePem("PRIVATE KEY", der.bytes);
}

Bytes PrivateKey::ToPkcs8Der() const {
  // Through PKCS8_PRIV_KEY_INFO: i2d_PrivateKey would write the traditional form of some types.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeFn<PKCS8_PRIV_KEY_INFO_free>> info(
      EVP_PKEY2PKCS8(key_.get()));
  if (!info) ThrowCryptoError("Could not encode a private key");
  return EncodeDer(info.get(), i2d_PKCS8_PRIV_KEY_INFO, "Could not encode a private key");
}

PublicKey PrivateKey::GetPublicKey() const {
  // Through the SubjectPublicKeyInfo encoding, so that the result holds no private material.
  return PublicKey::FromDer(EncodeDer(key_.get(), i2d_PUBKEY, "Could not encode a public key"));
}

int PrivateKey::Bits() const noexcept {
  return EVP_PKEY_get_bits(key_.get());
}

bool PrivateKey::Matches(const PublicKey& key) const noexcept {
  const bool equal = EVP_PKEY_eq(key_.get(), key.NativeHandle()) == 1;
  ClearOpenSslErrors();
  return equal;
}

bool PrivateKey::Matches(const Certificate& certificate) const noexcept {
  const bool equal = X509_check_private_key(certificate.NativeHandle(), key_.get()) == 1;
  ClearOpenSslErrors();
  return equal;
}

}  // namespace tallwick::platform::crypto
