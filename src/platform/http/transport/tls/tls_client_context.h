#pragma once

// The TLS side of a client: one context per connection policy (an HTTP client handler), shared by
// its connections. The server's certificate is decided during the handshake, so a refused server
// gets an alert before the client sends anything else.

#include <vector>

#include "platform/http/transport/tls/ssl_handles.h"
#include "platform/http/transport/tls_options.h"

namespace tallwick::platform::http::tls {

class TlsClientContext {
 public:
  // Throws CryptoError when OpenSSL refuses the settings.
  explicit TlsClientContext(TlsClientOptions options);
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  // A client-side SSL for one connection: server name, ALPN offer and client certificate set.
  // Throws CryptoError (also when the client certificate cannot be used).
  SslPtr NewSsl(const TlsConnectOptions& connect) const;

  const TlsClientOptions& Options() const noexcept { return options_; }

 private:
  TlsClientOptions options_;
  // The ALPN offer in its wire form, with and without "h2".
  std::vector<unsigned char> alpn_with_h2_;
  std::vector<unsigned char> alpn_without_h2_;
  SslCtxPtr context_;
};

// The ALPN offer in its wire form (length-prefixed names), without "h2" unless `with_h2`; names
// that cannot be offered (empty, over 255 bytes) are left out.
std::vector<unsigned char> AlpnWireForm(const AlpnProtocols& protocols, bool with_h2);

// Whether `host` is an IPv4 or IPv6 literal (without brackets).
bool IsIpLiteral(const std::string& host) noexcept;

}  // namespace tallwick::platform::http::tls
