// Fuzzes the ECMAScript pattern checker and its translation: neither ever fails other than by
// returning a message, every pattern it accepts compiles in the match engine (unless the engine's
// size limit refuses it, with a message that says so), and the compiled expression matches
// without failing.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/regex/ecmascript_pattern.h"
#include "platform/regex/regex.h"

namespace {

using tallwick::platform::regex::Regex;

// The engine's size limits: the compiled form, and the work of checking a lookbehind's lengths.
bool IsSizeLimit(std::string_view error) {
  return error == "the match engine cannot run this pattern (regular expression is too large)" ||
         error == "the match engine cannot run this pattern (lookbehind is too complicated)";
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pattern(reinterpret_cast<const char*>(data), size);
  const auto translation = tallwick::platform::regex::TranslateEcmaScriptPattern(pattern);
  Check(translation.pcre2_pattern.has_value() == translation.error.empty());

  const auto compiled = Regex::TryCompile(pattern, std::chrono::milliseconds(20));
  if (!translation.pcre2_pattern) {
    Check(!compiled.regex && compiled.error == translation.error);
    Check(translation.error.find(" at offset ") != std::string::npos);
    return 0;
  }
  if (!compiled.regex) {
    Check(IsSizeLimit(compiled.error));
    return 0;
  }
  for (const std::string_view subject : {pattern, std::string_view(), std::string_view("a\nb")}) {
    try {
      (void)compiled.regex->IsMatch(subject);
    } catch (const tallwick::platform::regex::RegexMatchTimeoutError&) {
    }
  }
  return 0;
}
