#include "platform/http/transport/tls/handshake_state.h"
#include "platform/http/transport/tls/ssl_handles.h"

namespace tallwick::platform::http::tls {
namespace {

// AEAD with forward secrecy only; AES-128-GCM first (as strong in practice, and cheaper in
// both the handshake's key schedule and bulk encryption), ChaCha20 for clients without AES
// instructions.
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr unsigned char kSessionIdContext[] = "tallwick-http";

}  // namespace

SslCtxPtr NewServerContext() {
  SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) crypto::ThrowCryptoError("Creating a TLS server context failed");
  SSL_CTX* ctx = context.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof(kSessionIdContext) - 1) != 1) {
    crypto::ThrowCryptoError("Configuring a TLS server context failed");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The chain is the one given with the certificate: OpenSSL would otherwise build (and verify)
  // it from the trust store on every handshake.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);
  // Sessions resume through tickets only: a shared session cache would put a lock on every
  // handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // One TLS 1.3 ticket per handshake (OpenSSL sends two): a resuming client gets a fresh one
  // each time, and a full handshake costs one ticket's encryption less.
  SSL_CTX_set_num_tickets(ctx, 1);
  // Read what the socket has in one call instead of a record header and then its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, &OnAlpnSelect, nullptr);
  return context;
}

}  // namespace tallwick::platform::http::tls
