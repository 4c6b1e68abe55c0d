/*
 * Case mapping, white-space tests and trimming for UTF-8 text. MapCase walks the string: ASCII
 * bytes go through a per-byte mapper, well-formed multibyte sequences are decoded with DecodeUtf8,
 * mapped under a C.UTF-8 locale created on first use and re-encoded with AppendUtf8, and any other
 * byte is copied as it is. TrimWhiteSpace decodes one code point at a time from each end and
 * strips those that IsWhiteSpace accepts; both IsBlank overloads build on it.
 */
#include "platform/core/text.h"

#include <locale.h>
#include <wctype.h>

#include "platform/core/utf8.h"

namespace tallwick::platform {
namespace {

// The Unicode-aware C locale, created once; nullptr when the system lacks it.
locale_t UnicodeLocale() {
  // A function-local static, so newlocale runs once on first use and its result is kept for the
  // life of the process; when it yields nullptr, MapCase writes non-ASCII code points back
  // unchanged.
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
    // Zero means no well-formed sequence starts at i; copying one byte and moving on by one lets
    // the next byte be tried on its own, so E2 82 followed by 'a' keeps E2 and 82 and still maps
    // the 'a'.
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

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    c = AsciiLower(c);
  return lower;
}

std::string ToLowerInvariant(std::string_view s) {
  return MapCase(
      s, [](unsigned char c) { return AsciiLower(static_cast<char>(c)); },
      [](wint_t c, locale_t l) { return towlower_l(c, l); });
}

std::string ToUpperInvariant(std::string_view s) {
  // Subtracting 32 maps 'a' (0x61) to 'A' (0x41).
  return MapCase(
      s, [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; },
      [](wint_t c, locale_t l) { return towupper_l(c, l); });
}

bool IsWhiteSpace(char32_t c) noexcept {
  // Below 0x21 only the space and the controls tab, LF, VT, FF and CR (0x09 to 0x0D) count.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  if (c <= 0xA0) return c == 0x85 || c == 0xA0;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x1680 || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view TrimWhiteSpace(std::string_view s) noexcept {
  // The white-space characters take one to three bytes in UTF-8.
  const auto leading = [&s]() -> std::size_t {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(s, 0, cp);
    return n != 0 && IsWhiteSpace(cp) ? n : 0;
  };
  const auto trailing = [&s]() -> std::size_t {
    // Tries suffixes of one, two and three bytes and takes the first that decodes to exactly its
    // own length, so the sequence ends at the end of the text. For text ending in E3 80 80
    // (U+3000), the one-byte and two-byte tries start on continuation bytes and fail, and the
    // three-byte try removes all three.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      char32_t cp = 0;
      if (DecodeUtf8(s, s.size() - n, cp) == n) return IsWhiteSpace(cp) ? n : 0;
    }
    return 0;
  };
  // Stops at the first code point that is not white space or at a byte that begins no UTF-8
  // sequence.
  while (!s.empty()) {
    const std::size_t n = leading();
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = trailing();
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

bool IsBlank(std::string_view text) noexcept {
  return TrimWhiteSpace(text).empty();
}

bool IsBlank(const std::optional<std::string>& text) noexcept {
  return !text || IsBlank(std::string_view(*text));
}

std::string_view SkipUtf8ByteOrderMark(std::string_view text) noexcept {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

}  // namespace tallwick::platform
