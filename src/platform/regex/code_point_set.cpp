/*
 * Keeps each set as sorted ranges that neither overlap nor touch: the constructor sorts and
 * merges, Add splices, and Complement and Contains rely on that shape. The predefined sets are
 * function-local statics, built on first use.
 */
#include "platform/regex/code_point_set.h"

#include <algorithm>

namespace tallwick::platform::regex::detail {

CodePointSet::CodePointSet(std::initializer_list<CodePointRange> ranges)
    : CodePointSet(std::vector<CodePointRange>(ranges)) {}

CodePointSet::CodePointSet(std::vector<CodePointRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const CodePointRange& a, const CodePointRange& b) { return a.first < b.first; });
  for (const auto& range : ranges) {
    // Touching ranges merge as well as overlapping ones: 'a' to 'c' then 'd' to 'f' become 'a' to
    // 'f'.
    if (!ranges_.empty() && range.first <= ranges_.back().last + 1) {
      ranges_.back().last = std::max(ranges_.back().last, range.last);
    } else {
      ranges_.push_back(range);
    }
  }
}

void CodePointSet::Add(char32_t first, char32_t last) {
  // Merge every range that overlaps or touches [first, last] into it.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), first,
                             [](const CodePointRange& r, char32_t c) { return r.last + 1 < c; });
  // it is the first range whose last + 1 reaches first; the scan absorbs each range starting by
  // last + 1. Example: {1-2, 5-6, 10-12} with Add(3, 8) absorbs 1-2 and 5-6, stops at 10, and
  // leaves {1-8, 10-12}.
  auto end = it;
  while (end != ranges_.end() && end->first <= last + 1) {
    first = std::min(first, end->first);
    last = std::max(last, end->last);
    ++end;
  }
  it = ranges_.erase(it, end);
  ranges_.insert(it, CodePointRange{first, last});
}

CodePointSet CodePointSet::Complement() const {
  CodePointSet result;
  char32_t next = 0;
  for (const auto& range : ranges_) {
    // Each gap becomes a range: {0x41-0x5A} gives {0-0x40, 0x5B-0x10FFFF}; a set ending at
    // kMaxCodePoint adds no trailing range.
    if (range.first > next) result.ranges_.push_back({next, range.first - 1});
    next = range.last + 1;
  }
  if (next <= kMaxCodePoint) result.ranges_.push_back({next, kMaxCodePoint});
  return result;
}

CodePointSet CodePointSet::WithoutSurrogates() const {
  CodePointSet result;
  for (const auto& range : ranges_) {
    // Splits around the surrogates: 0xD000-0xE100 gives 0xD000-0xD7FF and 0xE000-0xE100, and a
    // range wholly inside them gives nothing.
    if (range.first < 0xD800) result.Add(range.first, std::min<char32_t>(range.last, 0xD7FF));
    if (range.last > 0xDFFF) result.Add(std::max<char32_t>(range.first, 0xE000), range.last);
  }
  return result;
}

bool CodePointSet::Contains(char32_t first, char32_t last) const {
  // Because ranges never touch, [first, last] lies wholly in the set exactly when one stored range
  // covers it.
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const CodePointRange& r) { return r.first <= first && last <= r.last; });
}

const CodePointSet& DigitSet() {
  static const CodePointSet set{{U'0', U'9'}};
  return set;
}

const CodePointSet& WordSet() {
  static const CodePointSet set{{U'0', U'9'}, {U'A', U'Z'}, {U'_', U'_'}, {U'a', U'z'}};
  return set;
}

const CodePointSet& SpaceSet() {
  static const CodePointSet set{
      {0x09, 0x0D},     {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
      {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
  return set;
}

const CodePointSet& LineTerminatorSet() {
  static const CodePointSet set{{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}};
  return set;
}

}  // namespace tallwick::platform::regex::detail
