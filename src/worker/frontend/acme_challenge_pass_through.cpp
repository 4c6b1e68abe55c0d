/*
 * Recognises the ACME challenge path in any letter case, and only where the prefix ends at a
 * segment boundary.
 */
#include "worker/frontend/acme_challenge_pass_through.h"

#include "platform/core/text.h"

namespace tallwick::worker::frontend {

bool IsAcmeChallengePath(std::string_view path) noexcept {
  constexpr std::string_view kPrefix = "/.well-known/acme-challenge";
  if (!platform::StartsWithIgnoreCase(path, kPrefix)) return false;
  // The prefix must end the path or be followed by '/', so "/.well-known/acme-challengex" does not
  // match.
  return path.size() == kPrefix.size() || path[kPrefix.size()] == '/';
}

}  // namespace tallwick::worker::frontend
