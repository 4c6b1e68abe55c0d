/*
 * Builds a server-side TLS context around one certificate, its private key and its issuer chain,
 * starting from the shared server settings of NewServerContext, and owns that context until
 * destruction. Each failing step throws, and the partly built context is then freed by its handle.
 */
#include <utility>

#include "platform/core/errors.h"
#include "platform/http/tls/ssl_handles.h"
#include "platform/http/tls_options.h"

namespace tallwick::platform::http {

std::shared_ptr<const ServerCertificateContext> ServerCertificateContext::Create(
    const crypto::Certificate& certificate_with_key,
    const std::vector<crypto::Certificate>& chain) {
  if (!certificate_with_key.HasPrivateKey()) {
    throw CryptoError("The server certificate has no private key.");
  }
  tls::SslCtxPtr context = tls::NewServerContext();
  SSL_CTX* ctx = context.get();
  // Both calls must return 1, and the key goes in after the certificate so the check below
  // compares that pair.
  if (SSL_CTX_use_certificate(ctx, certificate_with_key.NativeHandle()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, certificate_with_key.NativePrivateKey()) != 1) {
    crypto::ThrowCryptoError("The server certificate or its key could not be used");
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    crypto::ThrowCryptoError("The private key does not match the server certificate");
  }
  for (const crypto::Certificate& issuer : chain) {
    // add1 takes its own reference to each issuer, so the chain certificates also stay owned by
    // their Certificate objects.
    if (SSL_CTX_add1_chain_cert(ctx, issuer.NativeHandle()) != 1) {
      crypto::ThrowCryptoError("The certificate chain could not be used");
    }
  }
  return std::make_shared<const ServerCertificateContext>(ConstructionKey{}, certificate_with_key,
                                                          context.release());
}

ServerCertificateContext::ServerCertificateContext(ConstructionKey, crypto::Certificate certificate,
                                                   void* native)
    : certificate_(std::move(certificate)), native_(native) {}

ServerCertificateContext::~ServerCertificateContext() {
  // Create handed the context over as a raw pointer, so this drops the object's reference to it.
  SSL_CTX_free(static_cast<SSL_CTX*>(native_));
}

}  // namespace tallwick::platform::http
