#pragma once

// Private to this folder.

#include <optional>

#include "platform/regex/ecmascript_ast.h"
#include "platform/regex/ecmascript_parser.h"

namespace tallwick::platform::regex::detail {

// ECMAScript clears the captures inside a repeated item at the start of each repetition, and
// drops a repetition that matched nothing; PCRE2 keeps the captures of earlier repetitions and
// keeps an empty one. A back-reference sees the difference where its group may be left unset by
// a repetition (it sits in an alternative, an optional item or a lookaround within the
// repetition), where the repetition may match nothing, or where the reference is evaluated in a
// repetition before its group closes. Gives the first such back-reference, or none.
std::optional<PatternError> FindReferenceToClearedCapture(const ParsedPattern& parsed);

}  // namespace tallwick::platform::regex::detail
