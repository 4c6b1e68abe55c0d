/*
 * Computes one-shot SHA-256 digests through OpenSSL's EVP interface and renders bytes as
 * upper-case hexadecimal; Sha256Hex joins the two.
 */
#include "platform/crypto/sha256.h"

#include <openssl/evp.h>

#include "platform/crypto/openssl_error.h"

namespace tallwick::platform::crypto {

Sha256Digest Sha256(ByteView data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    ThrowCryptoError("SHA-256 failed");
  }
  return digest;
}

std::string Sha256Hex(ByteView data) {
  return ToHexUpper(Sha256(data));
}

std::string ToHexUpper(ByteView data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    // The high nibble comes first, so the byte 0x3F gives "3F"; the text is twice the input
    // length, and empty input gives empty text.
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

}  // namespace tallwick::platform::crypto
