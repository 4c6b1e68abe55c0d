#include "platform/core/guid.h"

#include <random>

#include "platform/core/errors.h"

namespace tallwick::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
    b = static_cast<std::uint8_t>((nibble % 2 == 0) ? (v << 4) : (b | v));
    ++nibble;
  }
  return Guid(bytes);
}

std::optional<Guid> Guid::TryParseN(std::string_view text) noexcept {
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return Guid(bytes);
}

Guid Guid::Parse(std::string_view text) {
  if (auto g = TryParse(text)) return *g;
  throw FormatError(
      "Guid should contain 32 digits with 4 dashes (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx).");
}

Guid Guid::NewGuid() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::array<std::uint8_t, 16> bytes{};
  const std::uint64_t a = engine();
  const std::uint64_t b = engine();
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(a >> (8 * i));
    bytes[static_cast<std::size_t>(i + 8)] = static_cast<std::uint8_t>(b >> (8 * i));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Guid(bytes);
}

void Guid::FormatTo(char* out) const noexcept {
  std::size_t o = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = kHex[bytes_[i] >> 4];
    out[o++] = kHex[bytes_[i] & 0x0F];
  }
}

void Guid::AppendTo(std::string& out) const {
  const std::size_t at = out.size();
  out.resize(at + kTextLength);
  FormatTo(out.data() + at);
}

std::string Guid::ToString() const {
  std::string s(kTextLength, '\0');
  FormatTo(s.data());
  return s;
}

std::string Guid::ToStringN() const {
  std::string s(32, '\0');
  for (std::size_t i = 0; i < 16; ++i) {
    s[2 * i] = kHex[bytes_[i] >> 4];
    s[2 * i + 1] = kHex[bytes_[i] & 0x0F];
  }
  return s;
}

}  // namespace tallwick::platform
