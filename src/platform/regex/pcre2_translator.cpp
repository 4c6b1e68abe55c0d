/*
 * Rewrites a parsed ECMAScript pattern as PCRE2 text by a recursive walk of the tree in
 * Translator::Emit. Translate first refuses back-references that touch lookbehinds or may see a
 * cleared capture; groups inside lookbehinds come out non-capturing and the rest are renumbered.
 * Each lookbehind body is trimmed at its left edge and expanded into alternatives keyed by fixed
 * length, within caps on lengths and text. Every refusal is thrown as a Refusal and becomes a
 * PatternError in TranslateToPcre2.
 */
#include "platform/regex/pcre2_translator.h"

#include <map>
#include <utility>
#include <vector>

#include "platform/regex/lookbehind_left_edge.h"
#include "platform/regex/repeated_capture_check.h"

namespace tallwick::platform::regex::detail {
namespace {

using Kind = PatternNode::Kind;

// Texts that match no character and any character.
constexpr std::string_view kNothing = "[^\\x{0}-\\x{10ffff}]";
constexpr std::string_view kAnything = "[\\x{0}-\\x{10ffff}]";

// A rewritten lookbehind may hold this many different lengths and this much text.
constexpr std::size_t kMaxLookbehindLengths = 64;
// Checked enforces both limits as branches are built.
constexpr std::size_t kMaxLookbehindText = 16 * 1024;

// Thrown inside Translator and caught only in TranslateToPcre2.
struct Refusal {
  std::string message;
  std::size_t offset;
};

// Writes lowercase hex with leading zeros dropped, scanning six nibbles from bit 20 down; shift ==
// 0 keeps one digit for zero. Example: 0x41 gives \x{41}, 0 gives \x{0}.
void AppendHex(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const auto digit = (c >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out.push_back(kDigits[digit]);
      started = true;
    }
  }
  out.push_back('}');
}

bool IsAsciiAlphanumeric(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

void AppendRanges(std::string& out, const CodePointSet& set) {
  for (const auto& range : set.Ranges()) {
    AppendHex(out, range.first);
    if (range.last != range.first) {
      // Two adjacent points need no dash: 0x61-0x62 gives \x{61}\x{62}, while 0x61-0x63 gives
      // \x{61}-\x{63}.
      if (range.last != range.first + 1) out.push_back('-');
      AppendHex(out, range.last);
    }
  }
}

// Surrogates are dropped from both the set and its complement, as UTF-mode subjects hold none; the
// list with fewer ranges is written. Example: all but a complements to one range, giving
// [^\x{61}].
std::string SetText(const CodePointSet& set) {
  const CodePointSet matched = set.WithoutSurrogates();
  const CodePointSet unmatched = matched.Complement().WithoutSurrogates();
  // An empty list cannot be written as a class, so the two extremes use the fixed texts.
  if (matched.Empty()) return std::string(kNothing);
  if (unmatched.Empty()) return std::string(kAnything);
  std::string out = "[";
  if (unmatched.Ranges().size() < matched.Ranges().size()) {
    out.push_back('^');
    AppendRanges(out, unmatched);
  } else {
    AppendRanges(out, matched);
  }
  out.push_back(']');
  return out;
}

std::string CharacterText(char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return std::string(kNothing);  // a lone surrogate
  // Only ASCII letters and digits go out literally; anything else is a hex escape, so no
  // metacharacter needs its own escaping.
  if (IsAsciiAlphanumeric(c)) return std::string(1, static_cast<char>(c));
  std::string out;
  AppendHex(out, c);
  return out;
}

// Picks the shortest form: (0,unbounded) is *, (2,unbounded) is {2,}, (3,3) is {3}; a trailing ?
// makes it lazy.
std::string QuantifierText(std::uint64_t min, std::uint64_t max, bool greedy) {
  std::string out;
  if (min == 0 && max == PatternNode::kUnbounded) {
    out = "*";
  } else if (min == 1 && max == PatternNode::kUnbounded) {
    out = "+";
  } else if (min == 0 && max == 1) {
    out = "?";
  } else if (min == max) {
    out = "{" + std::to_string(min) + "}";
  } else {
    out = "{" + std::to_string(min) + "," +
          (max == PatternNode::kUnbounded ? std::string() : std::to_string(max)) + "}";
  }
  if (!greedy) out.push_back('?');
  return out;
}

// The fixed-length alternatives of a lookbehind's body, by length.
using Branches = std::map<std::uint64_t, std::vector<std::string>>;

// Several alternatives are wrapped in (?:...) so their | stays inside when the result is
// concatenated.
std::string Atomic(const std::vector<std::string>& alternatives) {
  if (alternatives.size() == 1) return alternatives.front();
  std::string out = "(?:";
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i != 0) out.push_back('|');
    out += alternatives[i];
  }
  out.push_back(')');
  return out;
}

class Translator {
 public:
  // Indexed by ECMAScript group number, with slot 0 unused; groups in a lookbehind get 0 and are
  // skipped in the count. Example: groups 1 (in a lookbehind) and 2 map to 0 and 1.
  explicit Translator(const ParsedPattern& parsed) : parsed_(parsed) {
    std::uint32_t next = 0;
    output_group_.push_back(0);
    for (const GroupInfo& group : parsed.groups)
      output_group_.push_back(group.in_lookbehind ? 0 : ++next);
  }

  // All checks run before emitting, so Emit never meets a back-reference whose output number is 0;
  // groups count from 1, hence reference.group - 1.
  std::string Translate() {
    for (const BackReferenceInfo& reference : parsed_.references) {
      const GroupInfo& group = parsed_.groups[reference.group - 1];
      if (reference.in_lookbehind) {
        throw Refusal{"a back-reference inside a lookbehind", reference.offset};
      }
      if (group.in_lookbehind) {
        throw Refusal{"a back-reference to a group inside a lookbehind", reference.offset};
      }
    }
    if (const auto cleared = FindReferenceToClearedCapture(parsed_)) {
      throw Refusal{cleared->message, cleared->offset};
    }
    return Emit(parsed_.root);
  }

 private:
  std::string Emit(const PatternNode& node) {
    switch (node.kind) {
      case Kind::kDisjunction: {
        std::string out;
        for (std::size_t i = 0; i < node.children.size(); ++i) {
          if (i != 0) out.push_back('|');
          out += Emit(node.children[i]);
        }
        return out;
      }
      case Kind::kAlternative: {
        std::string out;
        for (const PatternNode& term : node.children)
          out += Emit(term);
        return out;
      }
      case Kind::kCharacter:
        return CharacterText(node.character);
      case Kind::kCharacterSet:
        return SetText(node.set);
      case Kind::kLineStart:
        return "^";
      case Kind::kInputEnd:
        return "\\z";  // $ without the multiline flag: the very end
      case Kind::kWordBoundary:
        return node.negated ? "\\B" : "\\b";
      case Kind::kGroup: {
        const bool capture = node.group != 0 && output_group_[node.group] != 0;
        return (capture ? "(" : "(?:") + Emit(node.children[0]) + ")";
      }
      case Kind::kLookaround:
        if (node.behind) return EmitLookbehind(node);
        return (node.negated ? "(?!" : "(?=") + Emit(node.children[0]) + ")";
      case Kind::kBackReference:
        // The braces keep a following literal digit out of the group number.
        return "\\g{" + std::to_string(output_group_[node.group]) + "}";
      case Kind::kQuantified:
        return EmitQuantified(node);
    }
    return {};
  }

  std::string EmitQuantified(const PatternNode& node) {
    const PatternNode& item = node.children[0];
    if (item.kind == Kind::kLookaround) {
      // A repeated lookahead: ECMAScript drops an iteration that matched nothing once the
      // minimum is reached, so with a minimum of 0 it never holds (its groups stay unset), and
      // otherwise it is checked once.
      if (node.min == 0) return "(?:(?!)" + Emit(item) + ")?";
      return Emit(item);
    }
    // An unbounded maximum is exempt here; a finite one above kMaxEngineCount is refused like a
    // large minimum.
    if (node.min > kMaxEngineCount ||
        (node.max != PatternNode::kUnbounded && node.max > kMaxEngineCount)) {
      throw Refusal{"a repetition count above 65535", node.offset};
    }
    // PCRE2's JIT fails a directly repeated back-reference to an unset group (the interpreter
    // matches it empty, as it should); inside a group it runs right.
    const std::string atom =
        item.kind == Kind::kBackReference ? "(?:" + Emit(item) + ")" : Emit(item);
    return atom + QuantifierText(node.min, node.max, node.greedy);
  }

  std::string EmitLookbehind(const PatternNode& node) {
    // A copy: node is const and the trim edits the tree.
    PatternNode body = node.children[0];
    TrimLookbehindLeftEdge(body);
    // While the body expands, size and length refusals name this lookbehind; the outer offset
    // comes back after.
    const std::size_t outer_offset = std::exchange(lookbehind_offset_, node.offset);
    const Branches branches = Expand(body);
    lookbehind_offset_ = outer_offset;
    std::string out = node.negated ? "(?<!" : "(?<=";
    bool first = true;
    // std::map walks the lengths in increasing order.
    for (const auto& [length, alternatives] : branches) {
      if (length > kMaxEngineCount) throw Refusal{"a lookbehind longer than 65535", node.offset};
      for (const std::string& alternative : alternatives) {
        if (!first) out.push_back('|');
        out += alternative;
        first = false;
      }
    }
    out.push_back(')');
    return out;
  }

  // The body of a lookbehind as alternatives of fixed lengths, which the engine can run.
  Branches Expand(const PatternNode& node) {
    switch (node.kind) {
      case Kind::kDisjunction: {
        Branches result;
        for (const PatternNode& alternative : node.children) {
          for (auto& [length, texts] : Expand(alternative)) {
            auto& into = result[length];
            into.insert(into.end(), texts.begin(), texts.end());
          }
        }
        return Checked(std::move(result));
      }
      case Kind::kAlternative: {
        // One empty text of length 0 starts the product. Example: ab gives {1:[a]} and then
        // {2:[ab]}.
        Branches result{{0, {std::string()}}};
        for (const PatternNode& term : node.children)
          result = Product(result, Expand(term));
        return result;
      }
      case Kind::kCharacter:
      case Kind::kCharacterSet:
        return {{1, {Emit(node)}}};
      case Kind::kGroup:
        return Expand(node.children[0]);
      case Kind::kQuantified:
        if (node.children[0].kind != Kind::kLookaround) return ExpandRepeat(node);
        // A repeated lookahead holds nothing with a minimum of 0 (see EmitQuantified); its
        // groups need no place here, as nothing captures inside a lookbehind.
        return {{0, {node.min == 0 ? std::string() : Emit(node.children[0])}}};
      // Zero width; back-references never get here, as Translate refused them inside lookbehinds.
      default:
        return {{0, {Emit(node)}}};  // zero-width items
    }
  }

  Branches ExpandRepeat(const PatternNode& node) {
    const Branches item = Expand(node.children[0]);
    // A body that matches only empty text stops at its minimum, so larger counts add nothing.
    if (item.size() == 1 && item.begin()->first == 0) {
      // Zero-width: ECMAScript ends the repetition at its minimum.
      if (node.min == 0) return {{0, {std::string()}}};
      return {{0,
               {"(?:" + Atomic(item.begin()->second) + ")" +
                QuantifierText(node.min, node.min, true)}}};
    }
    // Left after the trim, as in (?<=ab+), this repeat has no fixed length.
    if (node.max == PatternNode::kUnbounded) {
      throw Refusal{"a variable-length lookbehind", lookbehind_offset_};
    }
    if (node.max > kMaxEngineCount) throw Refusal{"a repetition count above 65535", node.offset};
    Branches result;
    if (item.size() == 1) {
      // One length: a counted repeat per count.
      if (node.max - node.min >= kMaxLookbehindLengths) throw TooComplex();
      const auto& [length, texts] = *item.begin();
      const std::string atom = "(?:" + Atomic(texts) + ")";
      // Example: a{1,3} gives {1:[(?:a)], 2:[(?:a){2}], 3:[(?:a){3}]}; count 0 is the empty text.
      for (std::uint64_t count = node.min; count <= node.max; ++count) {
        result[length * count].push_back(count == 0   ? std::string()
                                         : count == 1 ? atom
                                                      : atom + "{" + std::to_string(count) + "}");
      }
      return Checked(std::move(result));
    }
    // power is the item repeated count times, and each count from min up adds its branches.
    // Example: (a|bc){0,2} gives length 0, then 1 and 2, then 2 to 4.
    Branches power{{0, {std::string()}}};
    for (std::uint64_t count = 0; count <= node.max; ++count) {
      if (count >= node.min) {
        for (const auto& [length, texts] : power) {
          auto& into = result[length];
          into.insert(into.end(), texts.begin(), texts.end());
        }
        result = Checked(std::move(result));
      }
      if (count < node.max) power = Product(power, item);
    }
    return result;
  }

  // Each pair of lengths makes one concatenation, and equal sums share a key. Example:
  // {1:[a],2:[bc]} times {1:[d]} gives {2:[ad],3:[bcd]}.
  Branches Product(const Branches& left, const Branches& right) {
    Branches result;
    for (const auto& [left_length, left_texts] : left) {
      const std::string left_text = Atomic(left_texts);
      for (const auto& [right_length, right_texts] : right)
        result[left_length + right_length].push_back(left_text + Atomic(right_texts));
    }
    return Checked(std::move(result));
  }

  Branches Checked(Branches branches) const {
    // Each text counts one more for its | separator.
    std::size_t text = 0;
    for (const auto& [length, texts] : branches) {
      for (const std::string& t : texts)
        text += t.size() + 1;
    }
    if (branches.size() > kMaxLookbehindLengths || text > kMaxLookbehindText) throw TooComplex();
    return branches;
  }

  // Returned for the caller to throw; it also answers the text-size limit.
  Refusal TooComplex() const {
    return Refusal{"a lookbehind with too many different lengths", lookbehind_offset_};
  }

  // Must outlive the Translator; TranslateToPcre2 uses a temporary within one call.
  const ParsedPattern& parsed_;
  std::vector<std::uint32_t> output_group_;  // by group number; 0 for groups not captured
  std::size_t lookbehind_offset_ = 0;
};

}  // namespace

Pcre2Translation TranslateToPcre2(const ParsedPattern& parsed) {
  try {
    return {Translator(parsed).Translate(), std::nullopt};
  } catch (const Refusal& refusal) {
    // A refused pattern gives empty text, and the message with its offset.
    return {std::string(), PatternError{refusal.message, refusal.offset}};
  }
}

}  // namespace tallwick::platform::regex::detail
