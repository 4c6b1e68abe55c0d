#include "worker/security/pinned_ca_validator.h"

#include "models/cert_helpers.h"
#include "platform/core/text.h"
#include "platform/crypto/chain_verifier.h"
#include "worker/host/worker_bootstrap_resolver.h"
#include "worker/security/ca_trust_store.h"

namespace tallwick::worker::security {

using platform::crypto::Certificate;
using platform::crypto::CertificateCollection;

bool PinnedCaValidator::Validate(const Certificate* certificate,
                                 std::optional<std::span<const Certificate>> chain,
                                 bool name_mismatch,
                                 std::optional<std::string_view> pinned_thumbprint,
                                 std::optional<std::string_view> ca_pem) {
  const bool no_pin = !pinned_thumbprint || platform::IsBlank(*pinned_thumbprint);
  const bool no_pem = !ca_pem || platform::IsBlank(*ca_pem);
  if (no_pin && no_pem) return true;
  if (certificate == nullptr || name_mismatch) return false;

  CertificateCollection roots =
      no_pem ? CertificateCollection() : models::CertHelpers::ImportPemChain(ca_pem);
  // The certificates the server presented serve as untrusted intermediates, so that a chain
  // through an intermediate CA builds; trust still comes from the roots alone.
  CertificateCollection presented;
  if (chain) {
    for (const Certificate& element : *chain) {
      if (!no_pin && ThumbprintsEqual(element.Thumbprint(), *pinned_thumbprint)) {
        roots.push_back(element);  // a pin without PEM finds its anchor in what the server sent
      } else if (!(element == *certificate)) {
        presented.push_back(element);
      }
    }
  }
  if (roots.empty()) return false;

  // Every root is a trust anchor, self-signed or not (an intermediate given as anchor ends the
  // chain there).
  platform::crypto::ChainVerificationOptions options;
  options.allow_partial_chain = true;
  const platform::crypto::ChainVerificationResult built =
      platform::crypto::VerifyChain(*certificate, presented, roots, options);
  if (!built.Valid() || built.chain.empty()) return false;
  if (no_pin) return true;
  return ThumbprintsEqual(built.chain.back().Thumbprint(), *pinned_thumbprint);
}

}  // namespace tallwick::worker::security
