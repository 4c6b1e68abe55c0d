#pragma once

// The TLS side of a server: the base context every handshake starts on. It holds no certificate;
// its ClientHello callback asks the selector for the handshake's options and hands the chosen
// certificate, key and chain to the connection.

#include <array>

#include "platform/http/transport/tls/ssl_handles.h"
#include "platform/http/transport/tls_options.h"

namespace tallwick::platform::http::tls {

// Session ticket keys (name, HMAC secret, AES key): contexts that share them resume each
// other's sessions.
struct TicketKeys {
  std::array<unsigned char, 80> bytes{};
  // Random keys. Throws CryptoError.
  static TicketKeys Generate();
};

class TlsServerContext {
 public:
  // `http2_enabled` false removes "h2" from every ALPN list the selector returns.
  TlsServerContext(TlsOptionsSelector selector, bool http2_enabled, const TicketKeys& keys);
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // A server-side SSL for one connection. Throws CryptoError.
  SslPtr NewSsl() const;

  const TlsOptionsSelector& Selector() const noexcept { return selector_; }
  bool Http2Enabled() const noexcept { return http2_enabled_; }

 private:
  TlsOptionsSelector selector_;
  bool http2_enabled_;
  SslCtxPtr base_;
};

}  // namespace tallwick::platform::http::tls
