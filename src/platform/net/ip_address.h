#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallwick::platform::net {

enum class AddressFamily { IPv4, IPv6 };

// An IPv4 or IPv6 address as its bytes in network order. An IPv4-mapped IPv6 address
// ("::ffff:10.0.0.1") is an IPv6 address; it is not converted to its IPv4 form.
class IpAddress {
 public:
  // Accepts exactly what inet_pton accepts: dotted-quad IPv4 without leading zeros, or IPv6 text
  // (an embedded IPv4 tail allowed); no brackets, zone ids, white space or shortened IPv4 forms.
  static std::optional<IpAddress> TryParse(std::string_view text);

  AddressFamily Family() const noexcept { return family_; }
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> Bytes() const noexcept {
    return {bytes_.data(), family_ == AddressFamily::IPv4 ? std::size_t{4} : std::size_t{16}};
  }
  // The family's canonical text (inet_ntop): "10.0.0.1", "2001:db8::1".
  std::string ToString() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress(AddressFamily family, const std::array<std::uint8_t, 16>& bytes)
      : family_(family), bytes_(bytes) {}

  AddressFamily family_;
  std::array<std::uint8_t, 16> bytes_;  // IPv4 uses the first four
};

}  // namespace tallwick::platform::net
