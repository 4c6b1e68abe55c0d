#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tallwick::platform::http {

// What the server knows about the connection a request arrived on. Fixed once the connection's
// TLS handshake (if any) has completed.
struct ConnectionInfo {
  std::uint64_t id = 0;        // unique within the process
  std::string remote_address;  // textual IP address, without brackets for IPv6
  std::uint16_t remote_port = 0;
  std::string local_address;
  std::uint16_t local_port = 0;
  bool is_tls = false;
  std::optional<std::string> sni;  // the server name the client sent, if any
  std::string tls_protocol;        // "Tls12" or "Tls13" on TLS connections, else empty
  std::string alpn;  // the negotiated application protocol ("h2", "http/1.1"), or empty
  std::chrono::steady_clock::time_point accepted_at{};
};

}  // namespace tallwick::platform::http
