/*
 * Creates the server TLS context that TlsServerContext and ServerCertificateContext::Create start
 * from: TLS 1.2 to 1.3, a restricted TLS 1.2 suite list, no renegotiation or compression,
 * ticket-only resumption and the shared ALPN callback.
 */
#include "platform/http/tls/handshake_state.h"
#include "platform/http/tls/ssl_handles.h"

namespace tallwick::platform::http::tls {
namespace {

// TLS 1.2: forward secrecy and AEAD only. TLS 1.3 keeps OpenSSL's default suites.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Passed without its terminating NUL (sizeof minus one) as the session id context that sessions
// are tied to.
constexpr unsigned char kSessionIdContext[] = "tallwick-http";

}  // namespace

SslCtxPtr NewServerContext() {
  SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) crypto::ThrowCryptoError("Creating a TLS server context failed");
  SSL_CTX* ctx = context.get();
  // If any of the four settings fails, this throws and the handle frees the context.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof(kSessionIdContext) - 1) != 1) {
    crypto::ThrowCryptoError("Configuring a TLS server context failed");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write report a prefix, as TryWriteSome does. A moving write buffer lets
  // a retried write come from a rebuilt buffer array at another address. Released buffers keep an
  // idle connection's memory small.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Sessions resume through tickets only: a shared session cache would put a lock on every
  // handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // No argument is registered, because OnAlpnSelect finds the protocol list in the handshake state
  // attached to each SSL.
  SSL_CTX_set_alpn_select_cb(ctx, &OnAlpnSelect, nullptr);
  return context;
}

}  // namespace tallwick::platform::http::tls
