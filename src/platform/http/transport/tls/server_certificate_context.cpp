#include <utility>

#include "platform/core/errors.h"
#include "platform/http/transport/tls/ssl_handles.h"
#include "platform/http/transport/tls_options.h"

namespace tallwick::platform::http {
namespace {

struct ChainDeleter {
  void operator()(STACK_OF(X509) * chain) const noexcept {
    if (chain != nullptr) sk_X509_pop_free(chain, X509_free);
  }
};

}  // namespace

std::shared_ptr<const ServerCertificateContext> ServerCertificateContext::Create(
    const crypto::Certificate& certificate_with_key,
    const std::vector<crypto::Certificate>& chain) {
  if (!certificate_with_key.HasPrivateKey()) {
    throw CryptoError("The server certificate has no private key.");
  }
  if (X509_check_private_key(certificate_with_key.NativeHandle(),
                             certificate_with_key.NativePrivateKey()) != 1) {
    crypto::ThrowCryptoError("The private key does not match the server certificate");
  }
  // Each handshake takes the certificate, key and chain as they are, without copying them into
  // a TLS context of their own: OpenSSL 3 spends about a quarter of a millisecond on every
  // SSL_CTX, which adds up over thousands of certificates per apply.
  std::unique_ptr<STACK_OF(X509), ChainDeleter> stack;
  if (!chain.empty()) {
    stack.reset(sk_X509_new_reserve(nullptr, static_cast<int>(chain.size())));
    if (!stack) crypto::ThrowCryptoError("The certificate chain could not be used");
    for (const crypto::Certificate& issuer : chain) {
      X509* const x509 = issuer.NativeHandle();
      if (X509_up_ref(x509) != 1)
        crypto::ThrowCryptoError("The certificate chain could not be used");
      if (sk_X509_push(stack.get(), x509) <= 0) {
        X509_free(x509);
        crypto::ThrowCryptoError("The certificate chain could not be used");
      }
    }
  }
  return std::make_shared<const ServerCertificateContext>(ConstructionKey{}, certificate_with_key,
                                                          stack.release());
}

ServerCertificateContext::ServerCertificateContext(ConstructionKey, crypto::Certificate certificate,
                                                   void* chain)
    : certificate_(std::move(certificate)), chain_(chain) {}

ServerCertificateContext::~ServerCertificateContext() {
  ChainDeleter{}(static_cast<STACK_OF(X509)*>(chain_));
}

}  // namespace tallwick::platform::http
