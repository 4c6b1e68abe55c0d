/*
 * Applies the left-edge trim to each alternative of a lookbehind body, and goes on into a group at
 * the front.
 */
#include "platform/regex/lookbehind_left_edge.h"

#include <utility>

namespace tallwick::platform::regex::detail {
namespace {

using Kind = PatternNode::Kind;

void TrimAlternative(PatternNode& alternative) {
  auto& terms = alternative.children;
  while (!terms.empty()) {
    PatternNode& first = terms.front();
    if (first.kind == Kind::kQuantified) {
      // Dropping the item moves the next term to the edge: (?<=a*b?c) trims to (?<=c).
      if (first.min == 0) {
        terms.erase(terms.begin());
        continue;
      }
      // From here the item keeps only its minimum count; only a group repeated exactly once is
      // then unwrapped and searched further.
      first.max = first.min;
      if (first.min != 1 || first.children[0].kind != Kind::kGroup) return;
      PatternNode group = std::move(first.children[0]);
      first = std::move(group);
    }
    if (first.kind == Kind::kGroup) TrimLookbehindLeftEdge(first.children[0]);
    return;
  }
}

}  // namespace

void TrimLookbehindLeftEdge(PatternNode& disjunction) {
  for (PatternNode& alternative : disjunction.children)
    TrimAlternative(alternative);
}

}  // namespace tallwick::platform::regex::detail
