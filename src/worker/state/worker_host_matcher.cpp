#include "worker/state/worker_host_matcher.h"

#include "platform/core/text.h"

namespace tallwick::worker::state {

std::optional<std::string> WorkerHostMatcher::NormalizeHost(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = platform::TrimWhiteSpace(*text);
  // White space before trailing dots goes with them ("a. ." is "a"), so that a normalised name
  // normalises to itself and a name bound under its normal form is found by it.
  while (!s.empty() && s.back() == '.')
    s = platform::TrimWhiteSpace(s.substr(0, s.size() - 1));
  if (s.empty()) return std::nullopt;
  return platform::ToLowerInvariant(s);
}

}  // namespace tallwick::worker::state
