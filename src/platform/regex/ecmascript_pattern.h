#pragma once

// ECMAScript regular-expression patterns (no flags: the u flag off, with the web-compatibility
// grammar that browsers accept) checked and rewritten for PCRE2.
//
// Subjects are UTF-8 text and are matched by code points, as ECMAScript matches with the u flag:
// a character outside the Basic Multilingual Plane is one character, also when the pattern
// writes it as a surrogate pair of \u escapes; a lone surrogate code unit matches nothing, and a
// class that holds every surrogate code unit matches every character outside that plane.
//
// A few patterns are valid ECMAScript but cannot be run by the match engine; they are refused
// with a message that says why (see TranslateEcmaScriptPattern).

#include <optional>
#include <string>
#include <string_view>

namespace tallwick::platform::regex {

struct EcmaScriptTranslation {
  std::optional<std::string> pcre2_pattern;  // set when the pattern is accepted
  std::string error;                         // set otherwise: "<what> at offset <n>"
};

// Checks pattern (UTF-8) against the ECMAScript pattern grammar and gives the equivalent PCRE2
// pattern, to be compiled in UTF mode. Offsets in messages count UTF-16 code units, as
// ECMAScript does. Refused although valid: a lookbehind whose length is unbounded after its left
// edge (the match engine looks behind only by fixed lengths), a back-reference inside a
// lookbehind or to a group inside one, a back-reference to a group that a repetition may clear
// (the engine keeps an earlier repetition's capture where ECMAScript clears it: the group is
// optional within the repeated item, the item may match nothing, or the reference comes before
// the group closes within it), a repetition count above 65535 and parentheses nested deeper
// than 100.
EcmaScriptTranslation TranslateEcmaScriptPattern(std::string_view pattern);

}  // namespace tallwick::platform::regex
