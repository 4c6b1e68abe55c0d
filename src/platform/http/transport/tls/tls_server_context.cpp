/*
 * Creates a listener's base server context and the per-connection SSL objects made from it. The
 * constructor rejects an empty selector and installs the ClientHello callback that picks each
 * handshake's options. It also gives the context session ticket keys, so servers built with the
 * same TicketKeys resume one another's sessions. NewSsl only creates the SSL; it has no BIO or
 * role yet.
 */
#include "platform/http/transport/tls/tls_server_context.h"

#include <openssl/rand.h>

#include <utility>

#include "platform/core/errors.h"
#include "platform/http/transport/tls/handshake_state.h"

namespace tallwick::platform::http::tls {

TicketKeys TicketKeys::Generate() {
  TicketKeys keys;
  if (RAND_bytes(keys.bytes.data(), static_cast<int>(keys.bytes.size())) != 1) {
    crypto::ThrowCryptoError("Generating session ticket keys failed");
  }
  return keys;
}

TlsServerContext::TlsServerContext(TlsOptionsSelector selector, bool http2_enabled,
                                   const TicketKeys& keys)
    : selector_(std::move(selector)), http2_enabled_(http2_enabled), base_(NewServerContext()) {
  if (!selector_) throw ArgumentError("selector", "A TLS listener needs a TLS options selector.");
  SSL_CTX_set_client_hello_cb(base_.get(), &OnClientHello, nullptr);
  // Tickets are issued and decrypted with the base context's keys, the same on every thread.
  TicketKeys copy = keys;
  if (SSL_CTX_ctrl(base_.get(), SSL_CTRL_SET_TLSEXT_TICKET_KEYS,
                   static_cast<long>(copy.bytes.size()), copy.bytes.data()) != 1) {
    crypto::ThrowCryptoError("Setting the session ticket keys failed");
  }
}

SslPtr TlsServerContext::NewSsl() const {
  SslPtr ssl(SSL_new(base_.get()));
  if (!ssl) crypto::ThrowCryptoError("Creating a TLS connection failed");
  return ssl;
}

}  // namespace tallwick::platform::http::tls
