#include "worker/state/worker_host_matcher.h"

#include "platform/core/text.h"

namespace tallwick::worker::runtime {

std::optional<std::string> WorkerHostMatcher::NormalizeHost(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = platform::TrimWhiteSpace(*text);
  while (!s.empty() && s.back() == '.')
    s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return platform::ToLowerInvariant(s);
}

}  // namespace tallwick::worker::runtime
