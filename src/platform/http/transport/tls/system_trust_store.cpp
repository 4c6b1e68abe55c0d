#include "platform/http/transport/tls/system_trust_store.h"

#include "platform/crypto/openssl_util.h"

namespace tallwick::platform::http::tls {
namespace {

crypto::X509StorePtr LoadSystemTrustStore() {
  crypto::X509StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    crypto::ThrowCryptoError("Loading the system trust store failed");
  }
  return store;
}

}  // namespace

X509_STORE& SystemTrustStore() {
  // Contexts that outlive it at exit hold references of their own.
  static const crypto::X509StorePtr store = LoadSystemTrustStore();
  return *store;
}

void UseSystemTrustStore(SSL_CTX& context) {
  // SSL_CTX_set1_cert_store takes its own reference and releases the context's previous store.
  SSL_CTX_set1_cert_store(&context, &SystemTrustStore());
}

}  // namespace tallwick::platform::http::tls
