/*
 * Parses and formats 128-bit identifiers, always keeping the 16 bytes in text order. TryParse
 * reads the hyphenated 36-character form digit by digit, and TryParseN reads the 32-digit form
 * without exiting early per digit. Formatting writes 32 lower-case digits through WriteLowerHex;
 * the hyphenated form then spreads them into groups of 8-4-4-4-12. NewGuid draws its bytes from a
 * per-thread 64-bit Mersenne Twister, seeded once from std::random_device.
 */
#include "platform/core/guid.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "platform/core/errors.h"
#include "platform/core/hex_text.h"

namespace tallwick::platform {
namespace {

// The value of a hexadecimal digit (either case), or 0xFF for any other byte.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  // 0xFF marks a non-digit; no digit value has its high bit set, and TryParseN relies on that.
  std::array<std::uint8_t, 256> values{};
  values.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c)
    values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) {
    values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    values[static_cast<std::size_t>(c - 'a' + 'A')] = static_cast<std::uint8_t>(c - 'a' + 10);
  }
  return values;
}();

int HexValue(char c) noexcept {
  const std::uint8_t value = kHexValues[static_cast<unsigned char>(c)];
  return value == 0xFF ? -1 : value;
}

// The indexes of the hyphens in the 36-character form.
bool IsHyphenPosition(std::size_t i) noexcept {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

std::optional<Guid> Guid::TryParse(std::string_view text) noexcept {
  if (text.size() != kTextLength) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < kTextLength; ++i) {
    if (IsHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = HexValue(text[i]);
    if (v < 0) return std::nullopt;
    auto& b = bytes[nibble / 2];
    // Even nibbles start a byte with its high four bits, and odd nibbles OR in the low four. For
    // example, "a1" gives 0xA0 and then 0xA1.
    b = static_cast<std::uint8_t>((nibble % 2 == 0) ? (v << 4) : (b | v));
    ++nibble;
  }
  return Guid(bytes);
}

std::optional<Guid> Guid::TryParseN(std::string_view text) noexcept {
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  unsigned invalid = 0;  // any digit's 0xFF leaves its high bit here
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned high = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const unsigned low = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    // Digit values are at most 15, so bit 0x80 of invalid is set only when some character was not
    // a hex digit. One check after the loop replaces an exit for each digit.
    invalid |= high | low;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (invalid & 0x80) return std::nullopt;
  return Guid(bytes);
}

Guid Guid::Parse(std::string_view text) {
  if (auto g = TryParse(text)) return *g;
  throw FormatError(
      "Guid should contain 32 digits with 4 dashes (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx).");
}

Guid Guid::NewGuid() {
  // One engine per thread, seeded on first use in that thread, so calls need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::array<std::uint8_t, 16> bytes{};
  const std::uint64_t a = engine();
  const std::uint64_t b = engine();
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(a >> (8 * i));
    bytes[static_cast<std::size_t>(i + 8)] = static_cast<std::uint8_t>(b >> (8 * i));
  }
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10. As a result, the
  // text has '4' at index 14 and one of 8, 9, a or b at index 19.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Guid(bytes);
}

void Guid::FormatTo(char* out) const noexcept {
  char digits[32];
  WriteLowerHex(bytes_, digits);
  // 8-4-4-4-12
  std::memcpy(out, digits, 8);
  std::memcpy(out + 9, digits + 8, 4);
  std::memcpy(out + 14, digits + 12, 4);
  std::memcpy(out + 19, digits + 16, 4);
  std::memcpy(out + 24, digits + 20, 12);
  // The hyphens fill the gaps the copies leave between groups.
  out[8] = out[13] = out[18] = out[23] = '-';
}

void Guid::AppendTo(std::string& out) const {
  const std::size_t at = out.size();
  // The string grows first so that FormatTo can write into it in place.
  out.resize(at + kTextLength);
  FormatTo(out.data() + at);
}

std::string Guid::ToString() const {
  std::string s(kTextLength, '\0');
  FormatTo(s.data());
  return s;
}

void Guid::FormatNTo(char* out) const noexcept {
  WriteLowerHex(bytes_, out);
}

std::string Guid::ToStringN() const {
  std::string s(32, '\0');
  FormatNTo(s.data());
  return s;
}

}  // namespace tallwick::platform
