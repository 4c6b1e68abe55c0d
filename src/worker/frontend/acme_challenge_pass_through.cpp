#include "worker/frontend/acme_challenge_pass_through.h"

namespace tallwick::worker::frontend {

bool IsAcmeChallengePath(std::string_view path) noexcept {
  constexpr std::string_view kPrefix = "/.well-known/acme-challenge";
  if (path.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = path[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kPrefix[i]) return false;
  }
  return path.size() == kPrefix.size() || path[kPrefix.size()] == '/';
}

}  // namespace tallwick::worker::frontend
