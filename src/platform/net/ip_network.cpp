/*
 * Parses CIDR text into an IpNetwork and tests addresses against it. TryParse splits at the last
 * "/", parses the address with IpAddress::TryParse and the length with ParsePrefixLength, then
 * refuses a length beyond the family's bit count or any set bit after the prefix. Contains first
 * compares families, then SamePrefix checks the leading bits.
 */
#include "platform/net/ip_network.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tallwick::platform::net {
namespace {

// Whether a and b agree in their first prefix_length bits (both hold at least that many).
bool SamePrefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                int prefix_length) noexcept {
  const auto whole_bytes = static_cast<std::size_t>(prefix_length / 8);
  for (std::size_t i = 0; i < whole_bytes; ++i) {
    if (a[i] != b[i]) return false;
  }
  const int rest_bits = prefix_length % 8;
  if (rest_bits == 0) return true;
  // Keeps the top rest_bits bits of the partial byte: for rest_bits 3, 0xFF00 >> 3 is 0x1FE0,
  // which the cast cuts to 0xE0.
  const auto mask = static_cast<std::uint8_t>(0xFF00u >> rest_bits);
  return (a[whole_bytes] & mask) == (b[whole_bytes] & mask);
}

// Whether every bit after the first prefix_length bits is zero.
bool HostBitsZero(std::span<const std::uint8_t> bytes, int prefix_length) noexcept {
  for (std::size_t bit = static_cast<std::size_t>(prefix_length); bit < bytes.size() * 8; ++bit) {
    // Bit 0 is the most significant bit of byte 0, so bit 9 is found in byte 1 shifted right by 6.
    if ((bytes[bit / 8] >> (7 - bit % 8)) & 1u) return false;
  }
  return true;
}

std::optional<int> ParsePrefixLength(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    // Only ASCII digits pass, so a leading "-" that from_chars would take as a sign is refused
    // here.
    if (c < '0' || c > '9') return std::nullopt;
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A digit string too large for int gives result_out_of_range and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<IpNetwork> IpNetwork::TryParse(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = IpAddress::TryParse(text.substr(0, slash));
  const auto prefix_length = ParsePrefixLength(text.substr(slash + 1));
  if (!address || !prefix_length) return std::nullopt;
  const int max_length = address->Family() == AddressFamily::IPv4 ? 32 : 128;
  if (*prefix_length > max_length || !HostBitsZero(address->Bytes(), *prefix_length)) {
    return std::nullopt;
  }
  return IpNetwork(*address, *prefix_length);
}

bool IpNetwork::Contains(const IpAddress& address) const noexcept {
  // Same family means equal span lengths, and the prefix was checked against that length in
  // TryParse, so SamePrefix stays within both spans.
  return address.Family() == base_.Family() &&
         SamePrefix(address.Bytes(), base_.Bytes(), prefix_length_);
}

std::string IpNetwork::ToString() const {
  return base_.ToString() + "/" + std::to_string(prefix_length_);
}

}  // namespace tallwick::platform::net
