#pragma once

// What one TLS handshake carries to its end. Server side: the options the selector chose for it
// and the server name the client sent. Client side: the host the connection was made for and the
// certificate check's verdict. Attached to the SSL object; the OpenSSL callbacks find it there.

#include <openssl/ssl.h>

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/transport/tls_options.h"

namespace tallwick::platform::http::tls {

struct TlsHandshakeState {
  // Set by the connection before the handshake.
  const TlsOptionsSelector* selector = nullptr;
  bool http2_enabled = false;

  // Set by the ClientHello callback.
  bool selected = false;
  // Server: the name the client sent. Client: the host, set before the handshake.
  std::optional<std::string> sni;
  std::shared_ptr<const AlpnProtocols> alpn;
  // Keeps the chosen certificate's context alive for the handshake (the SSL also holds its own
  // references to the certificate, key and chain once they were handed to it).
  std::shared_ptr<const ServerCertificateContext> certificate;
  // What the selector (server) or the certificate check (client) threw, for the connection to log.
  std::exception_ptr callback_error;

  // Client: set when the server's certificate was refused.
  bool certificate_rejected = false;
};

// Attaches `state` to `ssl`; `state` must outlive every handshake callback on `ssl`.
void AttachHandshakeState(SSL* ssl, TlsHandshakeState* state);
TlsHandshakeState* GetHandshakeState(const SSL* ssl) noexcept;

// The host name in the body of a ClientHello's server_name extension (RFC 6066 §3).
struct ServerNameExtension {
  bool valid = false;
  std::optional<std::string_view> host_name;  // a view into the extension's bytes
};
ServerNameExtension ParseServerNameExtension(std::span<const unsigned char> body) noexcept;

// The ClientHello callback of a listener's base context: asks the selector, hands the chosen
// certificate, key and chain to the SSL and applies the TLS versions.
int OnClientHello(SSL* ssl, int* alert, void* arg) noexcept;

// The ALPN callback of every server context: the first protocol of the selected list (server
// preference) that the client offered.
int OnAlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* out_length,
                 const unsigned char* in, unsigned int in_length, void* arg) noexcept;

}  // namespace tallwick::platform::http::tls
