#pragma once

// Private to this folder.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/regex/ecmascript_ast.h"
#include "platform/regex/ecmascript_parser.h"

namespace tallwick::platform::regex::detail {

// Writes a parsed ECMAScript pattern as a PCRE2 pattern for UTF mode with unset back-references
// matching empty (and without PCRE2_UCP, PCRE2_ALT_BSUX or any option that changes the meaning
// of the text written here). Every character and class is written out as code points, so the
// engine's character tables play no part. Throws nothing: a valid pattern that the engine cannot
// run is returned as a PatternError whose message says why.
struct Pcre2Translation {
  std::string pattern;  // empty when refused
  std::optional<PatternError> refusal;
};
Pcre2Translation TranslateToPcre2(const ParsedPattern& parsed);

// The largest repetition count and lookbehind length that the engine runs.
inline constexpr std::uint64_t kMaxEngineCount = 65535;

}  // namespace tallwick::platform::regex::detail
