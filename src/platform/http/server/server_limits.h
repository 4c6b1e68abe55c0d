#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tallwick::platform::http {

// Limits of the HTTP server; the defaults are the worker's listener settings.
struct ServerLimits {
  // Past the limit a new connection is closed at once; existing ones are unharmed.
  std::size_t max_connections = 10000;
  std::size_t max_upgraded_connections = 2000;
  // A request body or a response that moves slower than this, after the grace period, ends its
  // connection (HTTP/1.1) or stream (HTTP/2).
  double min_request_body_bytes_per_second = 240;
  std::chrono::milliseconds min_request_body_grace{5000};
  double min_response_bytes_per_second = 240;
  std::chrono::milliseconds min_response_grace{5000};
  // Time to receive a request's headers, from its first byte (or from the connection's start).
  std::chrono::milliseconds request_headers_timeout{30000};
  // Time an idle keep-alive connection is kept.
  std::chrono::milliseconds keep_alive_timeout{120000};
  // Bytes of request line and headers; past it the request gets 431 and the connection closes.
  std::size_t max_request_header_bytes = 32 * 1024;
  // HTTP/2: streams a client may open at once; header list size.
  std::uint32_t max_concurrent_streams = 100;
  std::uint32_t max_header_list_bytes = 32 * 1024;
  // The TLS handshake must complete within this time.
  std::chrono::milliseconds tls_handshake_timeout{10000};
};

}  // namespace tallwick::platform::http
