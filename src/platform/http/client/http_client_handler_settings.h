#pragma once

// How an HTTP client connects: TLS checks, client certificate, connect time-out, pooling. Clients
// share one immutable handler built from these settings (HttpClientHandler::Create).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/certificate.h"
#include "platform/http/transport/tls_options.h"

namespace tallwick::platform::http::client {

// What a server-certificate check is shown, once per new TLS connection (transport/tls_options.h).
using ::tallwick::platform::http::ServerCertificateInfo;

struct HttpClientHandlerSettings {
  // Accepts any server certificate (no chain or host-name check). Wins over the custom check.
  bool accept_any_server_certificate = false;
  // Decides about the server's certificate instead of the standard check (trusted chain and
  // matching host name) when set.
  ServerCertificateCheck server_certificate_check;
  // Asked at every TLS handshake; a certificate with its private key to present, or none.
  std::function<std::optional<crypto::Certificate>()> client_certificate;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // A connection older than this is not reused.
  std::chrono::milliseconds pooled_connection_lifetime{std::chrono::minutes(2)};
  // An idle pooled connection older than this is closed instead of reused.
  std::chrono::milliseconds pooled_connection_idle_timeout{std::chrono::seconds(60)};
  // Idle connections kept per (scheme, host, port) on each I/O thread.
  std::size_t max_idle_connections_per_server = 64;
  // Offered in TLS handshakes, in order of preference.
  std::vector<std::string> alpn_protocols{"http/1.1"};
};

}  // namespace tallwick::platform::http::client
