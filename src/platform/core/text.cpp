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

}  // namespace

std::string ToLowerInvariant(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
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
    const char32_t lower =
        locale != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale)) : cp;
    AppendUtf8(out, lower);
    i += n;
  }
  return out;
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
