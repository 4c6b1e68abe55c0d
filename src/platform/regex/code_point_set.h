#pragma once

// Private to this folder: a set of code points (and UTF-16 surrogate code units) as sorted,
// disjoint ranges.

#include <initializer_list>
#include <vector>

namespace tallwick::platform::regex::detail {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

class CodePointSet {
 public:
  static constexpr char32_t kMaxCodePoint = 0x10FFFF;

  CodePointSet() = default;
  CodePointSet(std::initializer_list<CodePointRange> ranges);
  // From ranges in any order, overlapping or not.
  explicit CodePointSet(std::vector<CodePointRange> ranges);

  void Add(char32_t first, char32_t last);
  // Everything from 0 to kMaxCodePoint that the set does not hold.
  CodePointSet Complement() const;
  // The set without the surrogate code units U+D800 to U+DFFF, which UTF-8 text never holds.
  CodePointSet WithoutSurrogates() const;
  bool Contains(char32_t first, char32_t last) const;
  bool Empty() const noexcept { return ranges_.empty(); }
  const std::vector<CodePointRange>& Ranges() const noexcept { return ranges_; }

 private:
  std::vector<CodePointRange> ranges_;
};

// The sets behind \d, \w and \s: ASCII digits, ASCII word characters, and ECMAScript's white
// space and line terminators.
const CodePointSet& DigitSet();
const CodePointSet& WordSet();
const CodePointSet& SpaceSet();
// \n, \r, U+2028 and U+2029: what . does not match.
const CodePointSet& LineTerminatorSet();

}  // namespace tallwick::platform::regex::detail
