#pragma once

// The chain check of pinned upstream certificate authorities.

#include "platform/crypto/certificate.h"

namespace tallwick::worker::upstream {

class PinnedUpstreamCaValidator {
 public:
  PinnedUpstreamCaValidator() = delete;

  // Whether `certificate` chains to one of `roots`. Only the roots are trusted (the system's roots
  // play no part) and only they are offered as issuers: intermediates that the server sent are not
  // used, so an intermediate must be pinned itself (a pinned intermediate still has to chain up to
  // a pinned self-signed root). No revocation check. A failure while building the chain counts as
  // not chaining. Safe to call concurrently.
  static bool Validate(const platform::crypto::Certificate& certificate,
                       const platform::crypto::CertificateCollection& roots);
};

}  // namespace tallwick::worker::upstream
