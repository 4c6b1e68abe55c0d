#include "platform/core/text.h"

#include <locale.h>
#include <wctype.h>

#include "platform/core/utf8.h"

namespace tallwick::platform {
namespace {

// The Unicode-aware C locale, created once; nullptr when the system lacks it.
locale_t UnicodeLocale() {
  static const locale_t locale =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Maps every character by `ascii` (ASCII) or `wide` (other code points, under the Unicode-aware
// locale); bytes that are not UTF-8 are kept as they are.
template <class Ascii, class Wide>
std::string MapCase(std::string_view s, Ascii ascii, Wide wide) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(ascii(b)));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    const locale_t locale = UnicodeLocale();
    AppendUtf8(
        out, locale != nullptr ? static_cast<char32_t>(wide(static_cast<wint_t>(cp), locale)) : cp);
    i += n;
  }
  return out;
}

}  // namespace

std::string ToLowerInvariant(std::string_view s) {
  return MapCase(
      s, [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; },
      [](wint_t c, locale_t l) { return towlower_l(c, l); });
}

std::string ToUpperInvariant(std::string_view s) {
  return MapCase(
      s, [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; },
      [](wint_t c, locale_t l) { return towupper_l(c, l); });
}

std::string_view TrimWhiteSpace(std::string_view s) noexcept {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

}  // namespace tallwick::platform
