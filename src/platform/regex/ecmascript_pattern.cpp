/*
 * Decodes the UTF-8 pattern into UTF-16 code units, parses them, and rewrites the parse for PCRE2;
 * a failure at any of the three steps returns no pattern and a message.
 */
#include "platform/regex/ecmascript_pattern.h"

#include "platform/core/utf8.h"
#include "platform/regex/ecmascript_parser.h"
#include "platform/regex/pcre2_translator.h"
#include "platform/regex/utf16.h"

namespace tallwick::platform::regex {

EcmaScriptTranslation TranslateEcmaScriptPattern(std::string_view pattern) {
  std::u16string units;
  units.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size();) {
    char32_t c = 0;
    const std::size_t length = DecodeUtf8(pattern, i, c);
    // The offset counts the code units already produced, the same unit as the parser's offsets.
    if (length == 0) {
      return {std::nullopt, "invalid UTF-8 at offset " + std::to_string(units.size())};
    }
    detail::AppendUtf16(units, c);
    i += length;
  }

  auto parsed = detail::ParseEcmaScriptPattern(units);
  if (const auto* error = std::get_if<detail::PatternError>(&parsed)) {
    return {std::nullopt, error->ToString()};
  }
  auto translation = detail::TranslateToPcre2(std::get<detail::ParsedPattern>(parsed));
  // A refusal is a pattern that parsed but that the engine cannot run.
  if (translation.refusal) {
    return {std::nullopt, "the pattern uses " + translation.refusal->ToString() +
                              ", which the match engine cannot run"};
  }
  return {std::move(translation.pattern), {}};
}

}  // namespace tallwick::platform::regex
