#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick::platform {

// ASCII letter case, for names that protocols and formats compare without regard to case (HTTP
// field names and tokens, host names on the wire, configuration keys, JSON member names, log
// levels): only A-Z and a-z are mapped; every other byte, UTF-8 included, stays as it is. The
// per-character form is inline for the loops that run on every request.
constexpr char AsciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view text);

// Equal byte for byte once ASCII letters are lower-cased.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

constexpr bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Lower case by culture-independent rules: ASCII letters, and other letters by the Unicode simple
// case mapping. Invalid UTF-8 bytes are kept as they are.
std::string ToLowerInvariant(std::string_view utf8);
std::string ToUpperInvariant(std::string_view utf8);

// White space as Unicode defines it for text: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. The one white-space test of
// configuration values, model texts and host names; protocol parsers keep their own ASCII rules.
bool IsWhiteSpace(char32_t c) noexcept;

// Removes white space (IsWhiteSpace, on UTF-8 text) from both ends. Bytes that are not UTF-8 are
// never white space.
std::string_view TrimWhiteSpace(std::string_view text) noexcept;

// Absent, empty or only white space.
bool IsBlank(std::string_view text) noexcept;
bool IsBlank(const std::optional<std::string>& text) noexcept;
inline bool IsBlank(const std::string& text) noexcept {
  return IsBlank(std::string_view(text));
}
inline bool IsBlank(const char* text) noexcept {
  return IsBlank(std::string_view(text));
}

// The text without a leading UTF-8 byte-order mark (EF BB BF), as text files may begin.
std::string_view SkipUtf8ByteOrderMark(std::string_view text) noexcept;

}  // namespace tallwick::platform
