#pragma once

// The TLS side of a server: the base context every handshake starts on. It holds no certificate;
// its ClientHello callback asks the selector for the handshake's options and switches the
// connection to the chosen certificate's prebuilt context.

#include "platform/http/tls/ssl_handles.h"
#include "platform/http/tls_options.h"

namespace tallwick::platform::http::tls {

class TlsServerContext {
 public:
  // `http2_enabled` false removes "h2" from every ALPN list the selector returns.
  TlsServerContext(TlsOptionsSelector selector, bool http2_enabled);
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
