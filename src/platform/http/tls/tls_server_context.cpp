/*
 * Owns the certificate-less base TLS context and creates each connection's SSL from it.
 */
#include "platform/http/tls/tls_server_context.h"

#include <utility>

#include "platform/core/errors.h"
#include "platform/http/tls/handshake_state.h"

namespace tallwick::platform::http::tls {

TlsServerContext::TlsServerContext(TlsOptionsSelector selector, bool http2_enabled)
    : selector_(std::move(selector)), http2_enabled_(http2_enabled), base_(NewServerContext()) {
  if (!selector_) throw ArgumentError("selector", "A TLS listener needs a TLS options selector.");
  // Installed only on the base context. OnClientHello reads the selector from the handshake state,
  // not from this argument.
  SSL_CTX_set_client_hello_cb(base_.get(), &OnClientHello, nullptr);
}

SslPtr TlsServerContext::NewSsl() const {
  // The new SSL takes the base settings, and the ClientHello callback later swaps in the chosen
  // certificate.
  SslPtr ssl(SSL_new(base_.get()));
  if (!ssl) crypto::ThrowCryptoError("Creating a TLS connection failed");
  return ssl;
}

}  // namespace tallwick::platform::http::tls
