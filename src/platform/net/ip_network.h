#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/net/ip_address.h"

namespace tallwick::platform::net {

// An IP network in CIDR notation: a base address and a prefix length.
class IpNetwork {
 public:
  // "10.0.0.0/8", "2001:db8::/32". The address part is parsed as IpAddress::TryParse does; the
  // prefix length is one or more ASCII decimal digits (leading zeros allowed, no sign, no white
  // space) and at most 32 for IPv4, 128 for IPv6.
  //
  // The base address must be the network's first address: text with bits set after the prefix
  // ("10.0.0.1/8") is refused rather than masked. Such an entry is nearly always a mistake (a
  // host meant as "/32", or the wrong prefix), and masking it would silently widen the network;
  // refusing also agrees with how the controller's side reads the same notation.
  static std::optional<IpNetwork> TryParse(std::string_view text);

  const IpAddress& BaseAddress() const noexcept { return base_; }
  int PrefixLength() const noexcept { return prefix_length_; }

  // Whether the address lies in this network. An address of the other family never does.
  bool Contains(const IpAddress& address) const noexcept;

  // The canonical form: "10.0.0.0/8", "2001:db8::/32".
  std::string ToString() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;

 private:
  IpNetwork(IpAddress base, int prefix_length) : base_(base), prefix_length_(prefix_length) {}

  IpAddress base_;
  int prefix_length_;
};

}  // namespace tallwick::platform::net
