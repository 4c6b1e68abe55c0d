#pragma once

// Private to this folder.

#include "platform/regex/ecmascript_ast.h"

namespace tallwick::platform::regex::detail {

// Simplifies the left edge of a lookbehind's body (a kDisjunction) without changing where the
// lookbehind holds. A lookbehind only asks whether some text ending here matches its body, and
// such a text exists for X{n,m}Y exactly when one exists for X{n}Y (take the text's last n
// repetitions of X), so a repeated item at the left edge keeps only its minimum count and one
// that may repeat zero times is dropped; this runs on into groups at the left edge. (?<=a+)b thus
// becomes (?<=a)b. Captures inside the body change, which no caller observes: back-references
// to groups inside lookbehinds are refused.
void TrimLookbehindLeftEdge(PatternNode& disjunction);

}  // namespace tallwick::platform::regex::detail
