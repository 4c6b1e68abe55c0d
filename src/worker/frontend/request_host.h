#pragma once

#include <string_view>

namespace tallwick::worker::frontend {

// The host part of an authority ("example.com:8443" -> "example.com", "[::1]:443" -> "[::1]").
// More than one colon without brackets is not host:port and stays whole.
std::string_view HostWithoutPort(std::string_view authority) noexcept;

}  // namespace tallwick::worker::frontend
