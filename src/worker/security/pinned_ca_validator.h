#pragma once

// The server-certificate check of every TLS connection to the controller: the controller's
// certificate must chain to the configured CA anchors and/or to the pinned CA thumbprint, built
// against those roots only (never the system trust store, no revocation lookup).

#include <optional>
#include <span>
#include <string_view>

#include "platform/crypto/certificate.h"

namespace tallwick::worker::security {

class PinnedCaValidator {
 public:
  PinnedCaValidator() = delete;

  // Whether the connection may proceed.
  //  - certificate: what the server presented (may be absent);
  //  - chain: the certificates the TLS layer saw for it, leaf first (may be absent);
  //  - name_mismatch: the TLS layer found that the certificate does not name the host called;
  //  - pinned_thumbprint: the CA thumbprint to pin, or blank;
  //  - ca_pem: PEM text of trust anchors, or blank.
  // With both pins blank everything passes (the one unverified fetch of the CA chain under trust
  // on first use). A malformed `ca_pem` throws CryptoError, which fails the handshake.
  static bool Validate(const platform::crypto::Certificate* certificate,
                       std::optional<std::span<const platform::crypto::Certificate>> chain,
                       bool name_mismatch, std::optional<std::string_view> pinned_thumbprint,
                       std::optional<std::string_view> ca_pem);
};

}  // namespace tallwick::worker::security
