/*
 * Normalises a WAF rule's method list into a set of upper-case names, or none when the list is
 * absent or empty.
 */
#include "worker/frontend/waf_method_set.h"

#include <string_view>

#include "platform/core/text.h"

namespace tallwick::worker::frontend {
std::optional<WafMethodSet> NormalizeWafMethods(const models::List<std::string>& methods) {
  if (!methods || methods->empty()) return std::nullopt;
  WafMethodSet set;
  for (const auto& entry : *methods) {
    if (!entry) continue;
    const std::string_view method = platform::TrimWhiteSpace(*entry);
    // Inserting into the set collapses duplicates, so " get" and "GET" become a single entry.
    if (!method.empty()) set.insert(platform::ToUpperInvariant(method));
  }
  return set;
}

}  // namespace tallwick::worker::frontend
