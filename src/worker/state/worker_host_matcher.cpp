#include "worker/state/worker_host_matcher.h"

#include <algorithm>

#include "platform/core/text.h"

namespace tallwick::worker::state {

std::optional<std::string> WorkerHostMatcher::NormalizeHost(std::optional<std::string_view> text) {
  std::string storage;
  const std::optional<std::string_view> normal = NormalizeHostView(text, storage);
  if (!normal) return std::nullopt;
  if (normal->data() == storage.data()) return storage;
  return std::string(*normal);
}

std::optional<std::string_view> WorkerHostMatcher::NormalizeHostView(
    std::optional<std::string_view> text, std::string& storage) {
  if (!text) return std::nullopt;
  std::string_view s = platform::TrimWhiteSpace(*text);
  // White space before trailing dots goes with them ("a. ." is "a"), so that a normalised name
  // normalises to itself and a name bound under its normal form is found by it.
  while (!s.empty() && s.back() == '.')
    s = platform::TrimWhiteSpace(s.substr(0, s.size() - 1));
  if (s.empty()) return std::nullopt;
  // Lowering leaves ASCII without capitals as it is; anything else takes the Unicode rules.
  const bool normal = std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
  });
  if (normal) return s;
  storage = platform::ToLowerInvariant(s);
  return std::string_view(storage);
}

}  // namespace tallwick::worker::state
