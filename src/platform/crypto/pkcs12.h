#pragma once

// PKCS#12 (PFX) containers of a certificate, its private key and optionally a chain.

#include <optional>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/crypto/certificate.h"

namespace tallwick::platform::crypto {

struct Pkcs12Contents {
  Certificate certificate;      // with its private key when the container holds one
  CertificateCollection chain;  // the other certificates of the container
};

// Reads a container. An absent or empty password opens containers written without a password
// (OpenSSL tries both the empty and the absent password); any other password is used unchanged.
// The certificate is the one that belongs to the container's key, or the first one when there is
// no key. CryptoError for a wrong password, damaged data, a container without a certificate, or
// one whose integrity check asks for more than kMaxPkcs12MacIterations iterations.
Pkcs12Contents ReadPkcs12(ByteView data, std::optional<std::string_view> password);

// Above this many MAC iterations a container is refused instead of tying up a thread.
inline constexpr long kMaxPkcs12MacIterations = 600'000;

// Writes a container with the certificate, its private key (ArgumentError naming "certificate"
// when it has none) and the chain. With a non-empty password the key and the certificates are
// encrypted with AES-256-CBC under PBKDF2 and the container carries an HMAC-SHA-256 integrity
// check; without one (absent or empty) nothing is encrypted and the integrity check uses the
// absent password.
Bytes WritePkcs12(const Certificate& certificate, std::optional<std::string_view> password,
                  const CertificateCollection& chain = {});

}  // namespace tallwick::platform::crypto
