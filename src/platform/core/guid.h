#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick::platform {

// A 128-bit identifier. The canonical text is the 36-character hyphenated form with lower-case
// digits ("D" form); the 32-digit form without hyphens ("N" form) names ids inside the proxy
// engine.
class Guid {
 public:
  static constexpr std::size_t kTextLength = 36;

  constexpr Guid() = default;
  explicit constexpr Guid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Exactly 36 characters, hex digits in groups 8-4-4-4-12 joined by '-', either case.
  static std::optional<Guid> TryParse(std::string_view text) noexcept;
  // Exactly 32 hex digits, either case, nothing else (the "N" form).
  static std::optional<Guid> TryParseN(std::string_view text) noexcept;
  // As TryParse; throws FormatError.
  static Guid Parse(std::string_view text);
  // A random (version 4) GUID.
  static Guid NewGuid();

  bool IsEmpty() const noexcept { return *this == Guid{}; }
  const std::array<std::uint8_t, 16>& Bytes() const noexcept { return bytes_; }

  std::string ToString() const;   // 36 characters, lower case, hyphens
  std::string ToStringN() const;  // 32 characters, lower case, no hyphens
  // Writes the 36-character form to out (exactly 36 bytes, no terminator).
  void FormatTo(char* out) const noexcept;
  // The 32 digits without hyphens ("N" form, lower case), written to out, which has room for them.
  void FormatNTo(char* out) const noexcept;
  void AppendTo(std::string& out) const;

  friend constexpr auto operator<=>(const Guid&, const Guid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tallwick::platform

template <>
struct std::hash<tallwick::platform::Guid> {
  std::size_t operator()(const tallwick::platform::Guid& g) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    for (int i = 0; i < 8; ++i)
      a = (a << 8) | g.Bytes()[static_cast<std::size_t>(i)];
    for (int i = 8; i < 16; ++i)
      b = (b << 8) | g.Bytes()[static_cast<std::size_t>(i)];
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};
