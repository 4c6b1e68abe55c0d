#include "platform/net/ip_address.h"

#include <arpa/inet.h>

namespace tallwick::platform::net {

std::optional<IpAddress> IpAddress::TryParse(std::string_view text) {
  // inet_pton reads a C string: text with an embedded NUL or longer than any address is refused
  // before it could be cut short.
  if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string c_text(text);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, c_text.c_str(), bytes.data()) == 1) {
    return IpAddress(AddressFamily::IPv4, bytes);
  }
  if (inet_pton(AF_INET6, c_text.c_str(), bytes.data()) == 1) {
    return IpAddress(AddressFamily::IPv6, bytes);
  }
  return std::nullopt;
}

std::string IpAddress::ToString() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  const int af = family_ == AddressFamily::IPv4 ? AF_INET : AF_INET6;
  inet_ntop(af, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

}  // namespace tallwick::platform::net
