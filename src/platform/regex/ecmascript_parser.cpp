/*
 * Turns an ECMAScript pattern, given as UTF-16 code units, into a PatternNode tree by recursive
 * descent over disjunctions, alternatives, terms and atoms. The Parser's constructor first
 * prescans the text for the group count and names that decide how escapes are read; Parse then
 * numbers groups in order of their opening parenthesis and lists every back-reference. A class
 * gathers unsorted ranges and becomes a CodePointSet once, at its closing bracket. A syntax error
 * is thrown as SyntaxError and returned as a PatternError with its message and offset.
 */
#include "platform/regex/ecmascript_parser.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "platform/regex/identifier_chars.h"
#include "platform/regex/utf16.h"

namespace tallwick::platform::regex::detail {
namespace {

using Kind = PatternNode::Kind;

// One below kUnbounded, so no written count can be taken for no upper bound: ReadDigits saturates
// here instead.
constexpr std::uint64_t kLargestCount = PatternNode::kUnbounded - 1;

bool IsDigit(char32_t c) {
  return c >= u'0' && c <= u'9';
}
bool IsOctalDigit(char32_t c) {
  return c >= u'0' && c <= u'7';
}
bool IsAsciiLetter(char32_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
// -1 marks a non-hex character; callers test for a negative value.
int HexValue(char32_t c) {
  if (IsDigit(c)) return static_cast<int>(c - u'0');
  if (c >= u'a' && c <= u'f') return static_cast<int>(c - u'a' + 10);
  if (c >= u'A' && c <= u'F') return static_cast<int>(c - u'A' + 10);
  return -1;
}
// Thrown inside the parser only; ParseEcmaScriptPattern turns it into its result.
struct SyntaxError {
  // Every throw in this file passes a string literal, so the pointer stays valid after the parser
  // is gone; offset counts UTF-16 code units.
  const char* message;
  std::size_t offset;
};

PatternNode Leaf(Kind kind, std::size_t offset) {
  PatternNode node;
  node.kind = kind;
  node.offset = offset;
  return node;
}

PatternNode SetNode(CodePointSet set, std::size_t offset) {
  PatternNode node = Leaf(Kind::kCharacterSet, offset);
  node.set = std::move(set);
  return node;
}

// The set of \d \D \w \W \s \S.
std::optional<CodePointSet> ClassEscapeSet(char32_t c) {
  // Returns a copy of a shared set or its complement over 0 to 0x10FFFF; the complements still
  // hold surrogate code units, which only FinishClass removes.
  switch (c) {
    case u'd':
      return DigitSet();
    case u'D':
      return DigitSet().Complement();
    case u'w':
      return WordSet();
    case u'W':
      return WordSet().Complement();
    case u's':
      return SpaceSet();
    case u'S':
      return SpaceSet().Complement();
    default:
      return std::nullopt;
  }
}

// The characters a class matches, from the code units (and the characters of surrogate pairs)
// it lists: a class that lists every surrogate code unit matches every character outside the
// Basic Multilingual Plane; surrogate code units match nothing on their own.
CodePointSet FinishClass(CodePointSet listed, bool negated) {
  if (listed.Contains(0xD800, 0xDFFF)) listed.Add(0x10000, CodePointSet::kMaxCodePoint);
  return (negated ? listed.Complement() : listed).WithoutSurrogates();
}

class Parser {
 public:
  explicit Parser(std::u16string_view pattern) : p_(pattern) { Prescan(); }

  ParsedPattern Parse() {
    ParsedPattern result;
    result.root = ParseDisjunction(0);
    // ParseDisjunction stops only at ) or at the end, so leftover input means a ) with no group
    // open.
    if (!AtEnd()) throw SyntaxError{"unmatched closing parenthesis", pos_};
    result.groups = std::move(groups_);
    result.references = std::move(references_);
    return result;
  }

 private:
  bool AtEnd() const { return pos_ >= p_.size(); }
  // The code unit at i, or 0 past the end (the callers never look for a NUL).
  char32_t At(std::size_t i) const { return i < p_.size() ? p_[i] : 0; }
  bool Has(std::size_t i) const { return i < p_.size(); }

  // Counts the capturing groups and learns the group names before parsing: a decimal escape is a
  // back-reference only up to the number of groups, \k is a reference only in a pattern with
  // named groups, and a reference may come before its group.
  void Prescan() {
    bool in_class = false;
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < p_.size(); ++i) {
      const char32_t c = p_[i];
      // Skips the escaped unit, so \(, \[ and \] are never taken as syntax.
      if (c == u'\\') {
        ++i;
      } else if (in_class) {
        // Inside a class only ] matters, so a ( there opens no group.
        in_class = c != u']';
      } else if (c == u'[') {
        in_class = true;
      } else if (c == u'(') {
        // A plain ( counts; after (? only a named group does, since (?:, lookaheads, (?<= and (?<!
        // capture nothing.
        if (At(i + 1) != u'?') {
          ++count;
        } else if (At(i + 2) == u'<' && At(i + 3) != u'=' && At(i + 3) != u'!' && Has(i + 3)) {
          ++count;
          has_named_groups_ = true;
          // The group counts even when its name is malformed; only the first group per name enters
          // the map, and ParseGroup later rejects any repeat.
          const auto name = TryReadGroupName(i + 3);
          if (name && !group_numbers_.contains(*name)) group_numbers_.emplace(*name, count);
        }
      }
    }
    group_count_ = count;
  }

  std::optional<std::u16string> TryReadGroupName(std::size_t at) {
    // Saves and restores pos_ and swallows the error, so the prescan reads a name without moving
    // the parser; ParseGroup reports a bad name later.
    const std::size_t saved = pos_;
    pos_ = at;
    std::optional<std::u16string> name;
    try {
      name = ParseGroupName();
    } catch (const SyntaxError&) {
    }
    pos_ = saved;
    return name;
  }

  PatternNode ParseDisjunction(int depth) {
    // depth grows by one per group or lookaround body, which bounds the recursion.
    if (depth > kMaxPatternNesting) throw SyntaxError{"parentheses are too deeply nested", pos_};
    PatternNode node = Leaf(Kind::kDisjunction, pos_);
    node.children.push_back(ParseAlternative(depth));
    // Each | starts another alternative, which may be empty: "a|" gives two, the second without
    // terms.
    while (At(pos_) == u'|' && !AtEnd()) {
      ++pos_;
      node.children.push_back(ParseAlternative(depth));
    }
    return node;
  }

  PatternNode ParseAlternative(int depth) {
    PatternNode node = Leaf(Kind::kAlternative, pos_);
    // Leaves | and ) unconsumed for the enclosing disjunction or group to handle.
    while (!AtEnd() && p_[pos_] != u'|' && p_[pos_] != u')') {
      ParseTerm(node.children, depth);
    }
    return node;
  }

  void ParseTerm(std::vector<PatternNode>& terms, int depth) {
    const std::size_t start = pos_;
    const char32_t c = p_[pos_];
    // ^ and $ are assertions, so a quantifier straight after one is "nothing to repeat".
    if (c == u'^' || c == u'$') {
      ++pos_;
      terms.push_back(Leaf(c == u'^' ? Kind::kLineStart : Kind::kInputEnd, start));
      RefuseQuantifier();
      return;
    }
    // Taken before ParseAtom so \b here is a word boundary; in a class ParseClassAtom reads it as
    // backspace.
    if (c == u'\\' && (At(pos_ + 1) == u'b' || At(pos_ + 1) == u'B')) {
      PatternNode node = Leaf(Kind::kWordBoundary, start);
      node.negated = At(pos_ + 1) == u'B';
      pos_ += 2;
      terms.push_back(std::move(node));
      RefuseQuantifier();
      return;
    }
    if (c == u'(' && At(pos_ + 1) == u'?') {
      // (?= and (?! are lookaheads, (?<= and (?<! lookbehinds; any other (? goes on to ParseGroup.
      const char32_t kind = At(pos_ + 2);
      const bool ahead = kind == u'=' || kind == u'!';
      const bool behind = kind == u'<' && (At(pos_ + 3) == u'=' || At(pos_ + 3) == u'!');
      if (ahead || behind) {
        PatternNode node = Leaf(Kind::kLookaround, start);
        node.behind = behind;
        node.negated = At(pos_ + (behind ? 3 : 2)) == u'!';
        // Skips three units for a lookahead's opener, four for a lookbehind's.
        pos_ += behind ? 4 : 3;
        // Raised around the body so groups and references inside any lookbehind are marked
        // in_lookbehind.
        if (behind) ++lookbehind_depth_;
        node.children.push_back(ParseDisjunction(depth + 1));
        if (behind) --lookbehind_depth_;
        ExpectClosingParenthesis();
        // A lookbehind refuses a quantifier, while a lookahead may take one.
        if (behind) {
          terms.push_back(std::move(node));
          RefuseQuantifier();
        } else {
          ApplyQuantifier(terms, std::move(node));
        }
        return;
      }
    }
    PatternNode atom = ParseAtom(depth);
    ApplyQuantifier(terms, std::move(atom));
  }

  void ExpectClosingParenthesis() {
    if (At(pos_) != u')' || AtEnd()) throw SyntaxError{"missing closing parenthesis", pos_};
    ++pos_;
  }

  struct Braces {
    std::uint64_t min;
    std::uint64_t max;
    std::size_t end;
  };

  // Saturates instead of overflowing, still consuming every digit: a count of twenty nines reads
  // as kLargestCount.
  std::uint64_t ReadDigits(std::size_t& i) const {
    std::uint64_t value = 0;
    while (Has(i) && IsDigit(p_[i])) {
      const std::uint64_t digit = p_[i] - u'0';
      value = value > (kLargestCount - digit) / 10 ? kLargestCount : value * 10 + digit;
      ++i;
    }
    return value;
  }

  // A braced quantifier at `at`: {n}, {n,} or {n,m}.
  std::optional<Braces> TryReadBraces(std::size_t at) const {
    std::size_t i = at + 1;
    // No digit after { means no quantifier, so in "a{,5}" the { is left to ParseAtom as a literal.
    if (!Has(i) || !IsDigit(p_[i])) return std::nullopt;
    Braces braces{ReadDigits(i), 0, 0};
    if (At(i) == u',' && Has(i)) {
      ++i;
      if (At(i) == u'}' && Has(i)) {
        braces.max = PatternNode::kUnbounded;
      } else if (Has(i) && IsDigit(p_[i])) {
        braces.max = ReadDigits(i);
      } else {
        // A , followed by neither a digit nor } is not a quantifier either.
        return std::nullopt;
      }
    } else {
      braces.max = braces.min;
    }
    if (At(i) != u'}' || !Has(i)) return std::nullopt;
    // Well-formed braces with min above max are an error rather than literal text: {3,2} fails at
    // its }.
    if (braces.min > braces.max) throw SyntaxError{"numbers out of order in {} quantifier", i};
    braces.end = i + 1;
    return braces;
  }

  bool AtQuantifier() const {
    if (AtEnd()) return false;
    const char32_t c = p_[pos_];
    // AtQuantifier can itself throw, through TryReadBraces, for reversed bounds.
    return c == u'*' || c == u'+' || c == u'?' || (c == u'{' && TryReadBraces(pos_));
  }

  void RefuseQuantifier() const {
    if (AtQuantifier()) throw SyntaxError{"nothing to repeat", pos_};
  }

  void ApplyQuantifier(std::vector<PatternNode>& terms, PatternNode atom) {
    if (!AtQuantifier()) {
      terms.push_back(std::move(atom));
      return;
    }
    // The node's offset is the quantifier's own position, not its atom's.
    PatternNode node = Leaf(Kind::kQuantified, pos_);
    switch (p_[pos_]) {
      case u'*':
        node.max = PatternNode::kUnbounded;
        ++pos_;
        break;
      case u'+':
        node.min = 1;
        node.max = PatternNode::kUnbounded;
        ++pos_;
        break;
      case u'?':
        node.max = 1;
        ++pos_;
        break;
      default: {
        // AtQuantifier accepted these braces, so the optional holds a value.
        const Braces braces = *TryReadBraces(pos_);
        node.min = braces.min;
        node.max = braces.max;
        pos_ = braces.end;
      }
    }
    // A trailing ? makes it lazy: "a+?" has min 1, no upper bound and greedy false.
    if (At(pos_) == u'?' && !AtEnd()) {
      node.greedy = false;
      ++pos_;
    }
    node.children.push_back(std::move(atom));
    terms.push_back(std::move(node));
  }

  PatternNode ParseAtom(int depth) {
    const std::size_t start = pos_;
    const char32_t c = p_[pos_];
    switch (c) {
      case u'.':
        ++pos_;
        // . is the complement of the line terminators, so it also matches surrogate code units.
        return SetNode(LineTerminatorSet().Complement(), start);
      case u'\\':
        return ParseAtomEscape();
      case u'[':
        return ParseClass();
      case u'(':
        return ParseGroup(depth);
      case u'*':
      case u'+':
      case u'?':
        throw SyntaxError{"nothing to repeat", start};
      case u'{':
        // A { opening valid braces has nothing before it to repeat; any other {, like a stray } or
        // ], is a literal.
        if (TryReadBraces(pos_)) throw SyntaxError{"nothing to repeat", start};
        ++pos_;
        return CharacterNode(c, start);
      default:
        ++pos_;
        return CharacterNode(c, start);
    }
  }

  // One character; a lead surrogate followed by a trail surrogate (written as such or as a \u
  // escape) forms the pair's character.
  PatternNode CharacterNode(char32_t unit, std::size_t start) {
    PatternNode node = Leaf(Kind::kCharacter, start);
    node.character = unit;
    if (IsLeadSurrogate(unit)) {
      if (IsTrailSurrogate(At(pos_)) && Has(pos_)) {
        node.character = CombineSurrogates(unit, p_[pos_]);
        ++pos_;
      } else if (At(pos_) == u'\\' && At(pos_ + 1) == u'u') {
        std::size_t i = pos_ + 2;
        const auto trail = TryReadHex(i, 4);
        if (trail && IsTrailSurrogate(*trail)) {
          node.character = CombineSurrogates(unit, *trail);
          pos_ = i;
        }
      }
    }
    return node;
  }

  // Needs exactly `digits` hex digits at i, and advances i only when all are there.
  std::optional<char32_t> TryReadHex(std::size_t& i, int digits) const {
    char32_t value = 0;
    for (int k = 0; k < digits; ++k) {
      const int digit = HexValue(At(i + static_cast<std::size_t>(k)));
      if (digit < 0 || !Has(i + static_cast<std::size_t>(k))) return std::nullopt;
      value = value * 16 + static_cast<char32_t>(digit);
    }
    i += static_cast<std::size_t>(digits);
    return value;
  }

  PatternNode ParseGroup(int depth) {
    const std::size_t start = pos_;
    ++pos_;
    std::uint32_t number = 0;
    // (?: makes a non-capturing group (number 0), (?<name> a named one, and any other (? reaching
    // here is invalid, since ParseTerm took the lookarounds.
    if (At(pos_) == u'?' && Has(pos_)) {
      if (At(pos_ + 1) == u':') {
        pos_ += 2;
      } else if (At(pos_ + 1) == u'<') {
        pos_ += 2;
        const std::size_t name_start = pos_;
        std::u16string name = ParseGroupName();
        // defined_names_ holds only names already parsed, so the error points at the second use of
        // a name.
        if (!defined_names_.insert(name).second) {
          throw SyntaxError{"duplicate group name", name_start};
        }
        number = NewGroup(std::move(name));
      } else {
        throw SyntaxError{"invalid group", start};
      }
    } else {
      number = NewGroup({});
    }
    PatternNode node = Leaf(Kind::kGroup, start);
    node.group = number;
    node.children.push_back(ParseDisjunction(depth + 1));
    ExpectClosingParenthesis();
    node.end = pos_;
    return node;
  }

  std::uint32_t NewGroup(std::u16string name) {
    // groups_[n - 1] describes group n, so groups are numbered in order of their opening
    // parenthesis.
    groups_.push_back(GroupInfo{std::move(name), lookbehind_depth_ > 0});
    return static_cast<std::uint32_t>(groups_.size());
  }

  // A group name up to and including its ">": an identifier whose characters may be written as
  // \u escapes (also \u{...}).
  std::u16string ParseGroupName() {
    const std::size_t start = pos_;
    std::u16string name;
    while (true) {
      // Running out before > is an error, as is an empty name; both report the name's start.
      if (AtEnd()) throw SyntaxError{"invalid group name", start};
      if (p_[pos_] == u'>') {
        if (name.empty()) throw SyntaxError{"invalid group name", start};
        ++pos_;
        return name;
      }
      const char32_t c = ReadNameCharacter(start);
      // The first character must start an identifier and each later one continue it, judged after
      // escapes are decoded.
      if (!(name.empty() ? IsIdentifierStart(c) : IsIdentifierPart(c))) {
        throw SyntaxError{"invalid group name", start};
      }
      AppendUtf16(name, c);
    }
  }

  char32_t ReadNameCharacter(std::size_t start) {
    const char32_t c = p_[pos_];
    if (c != u'\\') {
      ++pos_;
      if (IsLeadSurrogate(c) && IsTrailSurrogate(At(pos_)) && Has(pos_))
        return CombineSurrogates(c, p_[pos_++]);
      return c;
    }
    if (At(pos_ + 1) != u'u') throw SyntaxError{"invalid group name", start};
    std::size_t i = pos_ + 2;
    if (At(i) == u'{') {
      ++i;
      char32_t value = 0;
      std::size_t digits = 0;
      while (Has(i) && HexValue(p_[i]) >= 0) {
        value = value * 16 + static_cast<char32_t>(HexValue(p_[i]));
        if (value > CodePointSet::kMaxCodePoint) throw SyntaxError{"invalid group name", start};
        ++i;
        ++digits;
      }
      if (digits == 0 || At(i) != u'}' || !Has(i)) throw SyntaxError{"invalid group name", start};
      pos_ = i + 1;
      return value;
    }
    const auto unit = TryReadHex(i, 4);
    if (!unit) throw SyntaxError{"invalid group name", start};
    pos_ = i;
    // Two four-digit escapes forming a surrogate pair give one character; otherwise the single
    // unit is returned.
    if (IsLeadSurrogate(*unit) && At(pos_) == u'\\' && At(pos_ + 1) == u'u') {
      std::size_t j = pos_ + 2;
      const auto trail = TryReadHex(j, 4);
      if (trail && IsTrailSurrogate(*trail)) {
        pos_ = j;
        return CombineSurrogates(*unit, *trail);
      }
    }
    return *unit;
  }

  PatternNode ParseAtomEscape() {
    const std::size_t start = pos_;
    ++pos_;
    if (AtEnd()) throw SyntaxError{"\\ at end of pattern", start};
    const char32_t c = p_[pos_];
    // A decimal escape is a reference only up to the prescan's group count: with one group \1
    // refers to it, but \12 falls through to the octal escape for 0x0A.
    if (c >= u'1' && c <= u'9') {
      std::size_t end = pos_;
      const std::uint64_t number = ReadDigits(end);
      if (number <= group_count_) {
        pos_ = end;
        return BackReference(static_cast<std::uint32_t>(number), start);
      }
      // Not a reference: a legacy octal escape, or \8 and \9 standing for themselves.
    }
    // Without named groups \k falls through and stands for the letter k.
    if (c == u'k' && has_named_groups_) {
      ++pos_;
      if (At(pos_) != u'<' || AtEnd()) throw SyntaxError{"invalid named reference", start};
      ++pos_;
      // Looks the name up in the prescan's map, so a reference may come before its group.
      const auto it = group_numbers_.find(ParseGroupName());
      if (it == group_numbers_.end())
        throw SyntaxError{"reference to an undefined group name", start};
      return BackReference(it->second, start);
    }
    if (auto set = ClassEscapeSet(c)) {
      ++pos_;
      return SetNode(std::move(*set), start);
    }
    // \c plus an ASCII letter is that letter modulo 32, so \cJ gives 0x0A; otherwise the backslash
    // is literal.
    if (c == u'c') {
      if (IsAsciiLetter(At(pos_ + 1))) {
        pos_ += 2;
        return CharacterNode(p_[pos_ - 1] % 32, start);
      }
      return CharacterNode(u'\\', start);  // the c is read next, as itself
    }
    return CharacterNode(ReadCharacterEscape(), start);
  }

  PatternNode BackReference(std::uint32_t group, std::size_t start) {
    PatternNode node = Leaf(Kind::kBackReference, start);
    node.group = group;
    // Recorded with its offset and whether it sits inside a lookbehind, for
    // ParsedPattern.references.
    references_.push_back(BackReferenceInfo{group, start, lookbehind_depth_ > 0});
    return node;
  }

  // The escapes that mean the same inside and outside classes, with pos_ on the character after
  // the backslash.
  char32_t ReadCharacterEscape() {
    const char32_t c = p_[pos_];
    switch (c) {
      case u'f':
        ++pos_;
        return 0x0C;
      case u'n':
        ++pos_;
        return 0x0A;
      case u'r':
        ++pos_;
        return 0x0D;
      case u't':
        ++pos_;
        return 0x09;
      case u'v':
        ++pos_;
        return 0x0B;
      case u'x':
      case u'u': {
        std::size_t i = pos_ + 1;
        if (const auto value = TryReadHex(i, c == u'x' ? 2 : 4)) {
          pos_ = i;
          return *value;
        }
        ++pos_;
        return c;
      }
      default:
        // Octal digits start a legacy octal escape, so \0 alone is NUL; \8 and \9 fall to the
        // default as themselves.
        if (IsOctalDigit(c)) return ReadLegacyOctal();
        ++pos_;
        return c;
    }
  }

  // \0 to \377: up to three octal digits, or two where the first is 4 to 7.
  char32_t ReadLegacyOctal() {
    // The first digit decides the length so the value never passes 0377: \377 gives 255, while
    // \477 gives 39 and leaves the 7 literal.
    const std::size_t max_digits = p_[pos_] <= u'3' ? 3 : 2;
    char32_t value = 0;
    for (std::size_t n = 0; n < max_digits && Has(pos_) && IsOctalDigit(p_[pos_]); ++n) {
      value = value * 8 + (p_[pos_] - u'0');
      ++pos_;
    }
    return value;
  }

  struct ClassAtom {
    std::optional<CodePointSet> set;  // \d and the like
    char32_t unit = 0;                // otherwise one code unit
  };

  ClassAtom ParseClassAtom() {
    const char32_t c = p_[pos_++];
    if (c != u'\\') return {std::nullopt, c};
    if (AtEnd()) throw SyntaxError{"\\ at end of pattern", pos_ - 1};
    const char32_t e = p_[pos_];
    // Inside a class \b is backspace, not a word boundary.
    if (e == u'b') {
      ++pos_;
      return {std::nullopt, 0x08};
    }
    if (e == u'c') {
      const char32_t letter = At(pos_ + 1);
      // In a class \c also takes digits and _, each modulo 32: \c1 gives 0x11.
      if (Has(pos_ + 1) && (IsAsciiLetter(letter) || IsDigit(letter) || letter == u'_')) {
        pos_ += 2;
        return {std::nullopt, letter % 32};
      }
      return {std::nullopt, u'\\'};  // the c is read next, as itself
    }
    // With named groups \k is refused inside a class; otherwise it falls through as the letter k.
    if (e == u'k' && has_named_groups_) throw SyntaxError{"invalid escape", pos_ - 1};
    if (auto set = ClassEscapeSet(e)) {
      ++pos_;
      return {std::move(set), 0};
    }
    return {std::nullopt, ReadCharacterEscape()};
  }

  PatternNode ParseClass() {
    const std::size_t start = pos_;
    ++pos_;
    const bool negated = At(pos_) == u'^' && Has(pos_);
    if (negated) ++pos_;
    std::vector<CodePointRange> listed;  // made a set once, at the end
    char32_t lone_lead = 0;              // the previous item, when it was a lead surrogate
    while (true) {
      if (AtEnd()) throw SyntaxError{"missing terminating ] for character class", pos_};
      if (p_[pos_] == u']') {
        ++pos_;
        break;
      }
      const ClassAtom from = ParseClassAtom();
      // A - makes a range only if an atom follows before ]: "[a-]" lists a and -.
      if (At(pos_) == u'-' && Has(pos_ + 1) && p_[pos_ + 1] != u']') {
        ++pos_;
        const std::size_t to_start = pos_;
        const ClassAtom to = ParseClassAtom();
        if (from.set || to.set) {
          // Web-compatibility grammar: a class escape at either end makes it no range.
          AddAtom(listed, from);
          listed.push_back({u'-', u'-'});
          AddAtom(listed, to);
        } else if (from.unit > to.unit) {
          throw SyntaxError{"range out of order in character class", to_start};
        } else {
          listed.push_back({from.unit, to.unit});
        }
        // A range clears any pending lead surrogate, so a pair split by a range is not combined.
        lone_lead = 0;
        continue;
      }
      AddAtom(listed, from);
      // A lead then a trail surrogate listed side by side also add their pair's character; the two
      // units themselves are removed later by FinishClass.
      if (!from.set && lone_lead != 0 && IsTrailSurrogate(from.unit)) {
        const char32_t pair = CombineSurrogates(lone_lead, from.unit);
        listed.push_back({pair, pair});
        lone_lead = 0;
      } else {
        // Only a plain lead surrogate can pair with the next atom; a class escape or any other
        // unit clears it.
        lone_lead = !from.set && IsLeadSurrogate(from.unit) ? from.unit : 0;
      }
    }
    // The constructor sorts and merges the list; FinishClass then applies negation and drops
    // surrogates.
    return SetNode(FinishClass(CodePointSet(std::move(listed)), negated), start);
  }

  static void AddAtom(std::vector<CodePointRange>& ranges, const ClassAtom& atom) {
    if (atom.set) {
      ranges.insert(ranges.end(), atom.set->Ranges().begin(), atom.set->Ranges().end());
    } else {
      ranges.push_back({atom.unit, atom.unit});
    }
  }

  // A view of the caller's text; ParseEcmaScriptPattern keeps the parser within one call.
  std::u16string_view p_;
  std::size_t pos_ = 0;
  // group_count_, has_named_groups_ and group_numbers_ come from the prescan alone; the fields
  // after them fill during Parse.
  std::uint32_t group_count_ = 0;
  bool has_named_groups_ = false;
  std::map<std::u16string, std::uint32_t> group_numbers_;  // from the prescan
  std::set<std::u16string> defined_names_;
  std::vector<GroupInfo> groups_;
  std::vector<BackReferenceInfo> references_;
  // How many lookbehind bodies are open; nonzero marks new groups and references as in a
  // lookbehind.
  int lookbehind_depth_ = 0;
};

}  // namespace

std::variant<ParsedPattern, PatternError> ParseEcmaScriptPattern(std::u16string_view pattern) {
  try {
    return Parser(pattern).Parse();
  } catch (const SyntaxError& error) {
    return PatternError{error.message, error.offset};
  }
}

}  // namespace tallwick::platform::regex::detail
