/*
 * Builds a client-side SSL_CTX for one set of TlsClientOptions, and the per-connection SSL objects
 * made from it. The constructor precomputes the ALPN offer in wire form with and without "h2",
 * points the context at the shared system trust store, and installs VerifyServerCertificate with
 * the options as its argument, so options_ must keep a fixed address for the context's life.
 * NewSsl sets the server name unless the host is an IP literal, picks one of the two ALPN offers
 * and attaches a client certificate. During the handshake the check reads the host from the
 * handshake state attached to the SSL and records a refusal or a thrown exception there.
 */
#include "platform/http/transport/tls/tls_client_context.h"

#include <arpa/inet.h>
#include <openssl/x509_vfy.h>

#include <exception>
#include <utility>

#include "platform/crypto/host_name_check.h"
#include "platform/http/transport/tls/handshake_state.h"
#include "platform/http/transport/tls/system_trust_store.h"

namespace tallwick::platform::http::tls {
namespace {

// Takes an extra reference before wrapping, so the wrapper's release balances it and the store
// keeps its own.
crypto::Certificate Share(X509* certificate) {
  X509_up_ref(certificate);
  return crypto::Certificate(crypto::X509Ptr(certificate));
}

// The handshake's certificate check, in place of OpenSSL's own: the chain is verified against the
// context's trust store, then the policy decides. A refusal fails the handshake with a
// bad_certificate alert.
int VerifyServerCertificate(X509_STORE_CTX* store, void* arg) noexcept {
  const auto& options = *static_cast<const TlsClientOptions*>(arg);
  // Accepting any certificate skips the chain verification, the host match and the policy callback
  // alike.
  if (options.accept_any_server_certificate) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TlsHandshakeState* state = ssl == nullptr ? nullptr : GetHandshakeState(ssl);
  X509* const leaf_handle = X509_STORE_CTX_get0_cert(store);
  // With no handshake state or no leaf nothing can be checked; the certificate is refused without
  // setting the rejected flag.
  if (state == nullptr || leaf_handle == nullptr) return 0;
  // An unset SNI gives an empty host to both the match and the policy callback.
  const std::string& host = state->sni ? *state->sni : std::string();
  try {
    // The chain is verified even when a policy callback exists, so the callback learns whether it
    // is trusted; its verdict then replaces the default trusted && host_matches.
    const bool trusted = X509_verify_cert(store) == 1;
    const crypto::Certificate leaf = Share(leaf_handle);
    const bool host_matches = IsIpLiteral(host) ? crypto::MatchesIpAddress(leaf, host)
                                                : crypto::MatchesHostName(leaf, host);
    bool accepted = trusted && host_matches;
    if (options.server_certificate_check) {
      std::vector<crypto::Certificate> chain;
      // The policy sees the untrusted stack the store context was set up with, each entry holding
      // a reference of its own; the list stays empty when there is none.
      if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
        chain.reserve(static_cast<std::size_t>(sk_X509_num(sent)));
        for (int i = 0; i < sk_X509_num(sent); ++i)
          chain.push_back(Share(sk_X509_value(sent, i)));
      }
      accepted = options.server_certificate_check(
          ServerCertificateInfo{host, leaf, chain, host_matches, trusted});
    }
    if (accepted) return 1;
  } catch (...) {
    // An exception from a match or the policy is kept in the handshake state for the transport to
    // report, and the certificate is refused.
    state->callback_error = std::current_exception();
  }
  // Lets the transport tell a refused certificate from other handshake failures; CERT_REJECTED
  // becomes the verification result.
  state->certificate_rejected = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

// Each name is prefixed by its length in one byte, so empty names and names over 255 bytes cannot
// be encoded. Example: {"h2", "http/1.1"} gives 12 bytes (2 'h' '2' 8 'h' 't' 't' 'p' '/' '1' '.'
// '1') with h2, and 9 bytes without.
std::vector<unsigned char> AlpnWireForm(const AlpnProtocols& protocols, bool with_h2) {
  std::vector<unsigned char> wire;
  for (const std::string& protocol : protocols) {
    if (protocol.empty() || protocol.size() > 255) continue;
    if (!with_h2 && protocol == "h2") continue;
    wire.push_back(static_cast<unsigned char>(protocol.size()));
    wire.insert(wire.end(), protocol.begin(), protocol.end());
  }
  return wire;
}

bool IsIpLiteral(const std::string& host) noexcept {
  // Large enough for an IPv6 address; only the return value is used.
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

TlsClientContext::TlsClientContext(TlsClientOptions options)
    : options_(std::move(options)),
      alpn_with_h2_(AlpnWireForm(options_.alpn, true)),
      alpn_without_h2_(AlpnWireForm(options_.alpn, false)),
      context_(SSL_CTX_new(TLS_client_method())) {
  SSL_CTX* ctx = context_.get();
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    crypto::ThrowCryptoError("Creating a TLS client context failed");
  }
  UseSystemTrustStore(*ctx);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  // With SSL_VERIFY_NONE the handshake does not fail on the check's result; with SSL_VERIFY_PEER a
  // refusal aborts it.
  SSL_CTX_set_verify(
      ctx, options_.accept_any_server_certificate ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  // The options live as long as the context, and the context as long as its connections.
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyServerCertificate, &options_);
}

SslPtr TlsClientContext::NewSsl(const TlsConnectOptions& connect) const {
  SslPtr ssl(SSL_new(context_.get()));
  if (!ssl) crypto::ThrowCryptoError("Creating a TLS connection failed");
  // SSL_set_tlsext_host_name, without the macro's C cast.
  if (!IsIpLiteral(connect.host) &&
      SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(connect.host.c_str())) != 1) {
    crypto::ThrowCryptoError("The server name cannot be sent");
  }
  // An empty offer, with no usable names, means no ALPN extension is sent.
  const std::vector<unsigned char>& alpn = connect.offer_h2 ? alpn_with_h2_ : alpn_without_h2_;
  // SSL_set_alpn_protos returns 0 on success.
  if (!alpn.empty() &&
      SSL_set_alpn_protos(ssl.get(), alpn.data(), static_cast<unsigned>(alpn.size())) != 0) {
    crypto::ThrowCryptoError("The ALPN offer cannot be set");
  }
  const std::optional<crypto::Certificate>& certificate = connect.client_certificate;
  // A certificate without a private key is not used and raises no error; one with a key is set on
  // this SSL only, not on the shared context.
  if (certificate && certificate->HasPrivateKey() &&
      (SSL_use_certificate(ssl.get(), certificate->NativeHandle()) != 1 ||
       SSL_use_PrivateKey(ssl.get(), certificate->NativePrivateKey()) != 1)) {
    crypto::ThrowCryptoError("The client certificate cannot be used");
  }
  return ssl;
}

}  // namespace tallwick::platform::http::tls
