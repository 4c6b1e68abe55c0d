#pragma once

// Private to this folder: the recursive-descent parser of ECMAScript patterns.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "platform/regex/ecmascript_ast.h"

namespace tallwick::platform::regex::detail {

// A refused pattern: what is wrong and where (UTF-16 code units from the start).
struct PatternError {
  std::string message;
  std::size_t offset = 0;

  std::string ToString() const { return message + " at offset " + std::to_string(offset); }
};

// Parses a pattern (UTF-16 code units) by the grammar of ECMAScript patterns without flags,
// with the web-compatibility grammar (legacy octal and identity escapes, a \k that is no
// reference where the pattern has no named groups, a { that starts no quantifier taken
// literally, quantified lookaheads, \c before a non-letter taken literally). It accepts exactly
// that grammar and its static rules; anything else is a PatternError, never an exception.
std::variant<ParsedPattern, PatternError> ParseEcmaScriptPattern(std::u16string_view pattern);

// The deepest nesting of groups and lookarounds that the parser follows.
inline constexpr int kMaxPatternNesting = 100;

}  // namespace tallwick::platform::regex::detail
