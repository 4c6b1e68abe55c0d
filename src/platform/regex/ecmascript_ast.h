#pragma once

// Private to this folder: the syntax tree of a checked ECMAScript pattern.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/regex/code_point_set.h"

namespace tallwick::platform::regex::detail {

struct PatternNode {
  enum class Kind {
    kDisjunction,    // children: the alternatives
    kAlternative,    // children: the terms, in order
    kCharacter,      // character: a code point, or a lone surrogate code unit
    kCharacterSet,   // set: the characters matched (negation already applied)
    kLineStart,      // ^
    kInputEnd,       // $
    kWordBoundary,   // \b, or \B when negated
    kGroup,          // children[0]: the body; group: its number, 0 when not capturing
    kLookaround,     // children[0]: the body; behind, negated
    kBackReference,  // group: the group referred to
    kQuantified,     // children[0]: the item; min, max, greedy
  };
  static constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

  Kind kind = Kind::kAlternative;
  std::size_t offset = 0;  // where the item starts in the pattern (UTF-16 code units)
  std::size_t end = 0;     // kGroup: where it ends
  std::vector<PatternNode> children;
  char32_t character = 0;
  CodePointSet set;
  std::uint32_t group = 0;
  bool behind = false;
  bool negated = false;
  std::uint64_t min = 0;
  std::uint64_t max = 0;  // kUnbounded for no upper bound
  bool greedy = true;
};

struct GroupInfo {
  std::u16string name;         // empty for an unnamed group
  bool in_lookbehind = false;  // inside a lookbehind
};

struct BackReferenceInfo {
  std::uint32_t group = 0;
  std::size_t offset = 0;
  bool in_lookbehind = false;
};

struct ParsedPattern {
  PatternNode root;               // a kDisjunction
  std::vector<GroupInfo> groups;  // groups[n - 1] describes group n
  std::vector<BackReferenceInfo> references;
};

}  // namespace tallwick::platform::regex::detail
