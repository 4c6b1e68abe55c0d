/*
 * Checks a certificate against the given roots alone. An empty root set or a crypto error becomes
 * a plain rejection rather than an exception.
 */
#include "worker/upstream/pinned_upstream_ca_validator.h"

#include "platform/core/errors.h"
#include "platform/crypto/chain_verifier.h"

namespace tallwick::worker::upstream {

bool PinnedUpstreamCaValidator::Validate(const platform::crypto::Certificate& certificate,
                                         const platform::crypto::CertificateCollection& roots) {
  if (roots.empty()) return false;
  try {
    // The empty intermediate list means only the roots can act as issuers.
    return platform::crypto::VerifyChain(certificate, {}, roots).Valid();
  } catch (const platform::CryptoError&) {
    return false;
  }
}

}  // namespace tallwick::worker::upstream
