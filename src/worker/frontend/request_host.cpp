/*
 * Strips the port from a request authority, keeping a bracketed IPv6 literal whole.
 */
#include "worker/frontend/request_host.h"

namespace tallwick::worker::frontend {

std::string_view HostWithoutPort(std::string_view authority) noexcept {
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    // An opening bracket with no closing one returns the authority unchanged.
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos) return authority;
  // A second colon marks an unbracketed IPv6 address such as "::1", which is returned whole.
  if (authority.find(':', colon + 1) != std::string_view::npos) return authority;
  return authority.substr(0, colon);
}

}  // namespace tallwick::worker::frontend
