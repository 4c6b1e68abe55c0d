#include "models/host_name_validator.h"

#include <array>
#include <cstdint>

namespace tallwick::models::validation {
namespace {

constexpr std::size_t kMaxLabelLength = 63;

// The IPv4 forms that URL host parsing accepts: two to four parts separated by '.', each a number
// in decimal, in octal with a leading 0, or in hexadecimal with a leading 0x or 0X; every part but
// the last below 256, the last below 2^24, 2^16 or 256 for two, three or four parts.
bool IsLenientIpv4(std::string_view text) noexcept {
  constexpr std::uint64_t kMaxValue = 0xFFFFFFFF;
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    if (count == parts.size()) return false;  // a fifth part
    unsigned base = 10;
    if (pos < text.size() && text[pos] == '0') {
      base = 8;  // the leading 0 is itself a digit of the number
      if (pos + 1 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
      }
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; pos < text.size() && text[pos] != '.'; ++pos, ++digits) {
      const char c = text[pos];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      if (digit >= base) return false;
      value = value * base + digit;
      if (value > kMaxValue) return false;
    }
    if (digits == 0) return false;  // an empty part, or "0x" without digits
    parts[count++] = value;
    if (pos == text.size()) break;
    ++pos;  // the '.'
  }
  if (count < 2) return false;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFF) return false;
  }
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - count));
  return parts[count - 1] < last_limit;
}

// Decodes one UTF-8 sequence at text[pos], advancing pos. Nullopt for malformed input (overlong
// forms, surrogates, values beyond U+10FFFF, truncated sequences).
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += length;
  return cp;
}

bool IsAsciiLetterOrDigit(char32_t c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The ideographic full stop, the fullwidth full stop and the halfwidth ideographic full stop
// separate labels like '.' in a name with non-ASCII characters (their presence makes it one).
bool IsNonAsciiDot(char32_t c) noexcept {
  return c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

// One label as it is walked: its length in UTF-16 code units, how many of those are above U+00FF,
// and whether it holds a non-ASCII character.
struct Label {
  std::size_t units = 0;
  std::size_t units_above_ff = 0;
  bool non_ascii = false;

  bool Empty() const noexcept { return units == 0; }
  // A label with non-ASCII characters is estimated at its encoded length.
  bool TooLong() const noexcept {
    const std::size_t length = non_ascii ? units + 4 + units_above_ff : units;
    return length > kMaxLabelLength;
  }
};

bool IsDnsHostName(std::string_view name) noexcept {
  if (IsLenientIpv4(name)) return false;
  Label label;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto cp = NextCodePoint(name, pos);
    if (!cp) return false;
    const char32_t c = *cp;
    if (c < 0x80) {
      if (!IsAsciiLetterOrDigit(c) && c != '-' && c != '_' && c != '.') return false;
    } else if (c <= 0x9F) {
      return false;  // C1 control characters
    }
    if (c == '.' || IsNonAsciiDot(c)) {
      // An empty label: two separators in a row, or a name that starts with one. A single
      // separator at the very end leaves an empty last label, which is allowed.
      if (label.Empty() || label.TooLong()) return false;
      label = Label{};
      continue;
    }
    if (label.Empty() && !IsAsciiLetterOrDigit(c) && c < 0xA0) return false;
    const std::size_t units = c > 0xFFFF ? 2 : 1;
    label.units += units;
    if (c > 0xFF) label.units_above_ff += units;
    if (c >= 0x80) label.non_ascii = true;
  }
  return !label.TooLong();
}

}  // namespace

bool HostNameValidator::IsBoundedWildcard(std::optional<std::string_view> pattern) noexcept {
  if (!pattern || pattern->size() < 2) return false;
  if (!pattern->starts_with("*.")) return false;
  const std::string_view rest = pattern->substr(2);
  if (rest.empty()) return false;
  if (rest.find('.') == std::string_view::npos) return false;
  if (rest.find('*') != std::string_view::npos) return false;
  return IsDnsHostName(rest);
}

}  // namespace tallwick::models::validation
