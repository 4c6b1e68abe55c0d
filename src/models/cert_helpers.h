#pragma once

// Turning stored or received certificate material into certificate objects: the worker's own
// PKCS#12 client certificate, and PEM chains (the controller's CA chain, upstream authorities).
// Stateless; safe to call from any thread at the same time.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/crypto/certificate.h"

namespace tallwick::models {

class CertHelpers {
 public:
  CertHelpers() = delete;

  // The certificate of a PKCS#12 blob with its private key attached. An absent or empty password
  // opens a blob written without one; any other password is used unchanged. Absent data fails with
  // ArgumentError naming "data"; a wrong password, a damaged blob, one over the loader limits or
  // one without a certificate fail with CryptoError.
  static platform::crypto::Certificate LoadPkcs12(std::optional<std::span<const std::uint8_t>> data,
                                                  std::optional<std::string_view> password);

  // Every "CERTIFICATE" block of a PEM text, in text order; an absent text counts as empty. Other
  // blocks and malformed blocks are skipped; a "CERTIFICATE" block that is no valid certificate
  // fails the whole call with CryptoError.
  static platform::crypto::CertificateCollection ImportPemChain(
      std::optional<std::string_view> pem);
};

}  // namespace tallwick::models
