#include "platform/regex/identifier_chars.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/core/utf8.h"
#include "platform/regex/pcre2_handles.h"

namespace tallwick::platform::regex::detail {
namespace {

// The Unicode properties come from the match engine's own tables, so names are checked against
// the Unicode version that the rest of matching uses. ID_Start is the letters, the letter
// numbers and a few compatibility characters; ID_Continue adds marks, digits and connectors.
constexpr std::string_view kStartClass =
    R"([\p{L}\p{Nl}\x{1885}\x{1886}\x{2118}\x{212E}\x{309B}\x{309C}])";
constexpr std::string_view kPartClass =
    R"([\p{L}\p{Nl}\p{Mn}\p{Mc}\p{Nd}\p{Pc}\x{1885}\x{1886}\x{2118}\x{212E}\x{309B}\x{309C})"
    R"(\x{00B7}\x{0387}\x{1369}-\x{1371}\x{19DA}\x{200C}\x{200D}])";

class CharacterClass {
 public:
  explicit CharacterClass(std::string_view pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error_code, &error_offset,
                              nullptr));
    if (!code_) throw std::logic_error("identifier class: " + ErrorMessage(error_code));
  }

  bool Contains(char32_t c) const {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    std::string utf8;
    AppendUtf8(utf8, c);
    const MatchDataPtr data(pcre2_match_data_create(1, nullptr));
    return pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), 0, 0,
                       data.get(), nullptr) >= 0;
  }

 private:
  CodePtr code_;
};

bool IsAsciiLetter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

}  // namespace

bool IsIdentifierStart(char32_t c) {
  if (c < 0x80) return IsAsciiLetter(c) || c == U'$' || c == U'_';
  static const CharacterClass start(kStartClass);
  return start.Contains(c);
}

bool IsIdentifierPart(char32_t c) {
  if (c < 0x80) return IsAsciiLetter(c) || (c >= U'0' && c <= U'9') || c == U'$' || c == U'_';
  static const CharacterClass part(kPartClass);
  return part.Contains(c);
}

}  // namespace tallwick::platform::regex::detail
