#pragma once

// The system's default trust anchors (OpenSSL's default certificate file and directory), loaded
// once per process and shared by every client context that verifies against them. Loading them
// costs tens of milliseconds, and a worker builds a client context per upstream policy, thousands
// of them on a large configuration. The shared store is never changed after loading: a context
// that needs anchors of its own gets a store of its own instead of adding to this one. This
// header includes OpenSSL: keep it out of public headers.

#include <openssl/ssl.h>

namespace tallwick::platform::http::tls {

// The shared store, loaded on the first call; concurrent first calls load it once. Throws
// CryptoError when it cannot be created (a later call tries again).
X509_STORE& SystemTrustStore();

// Makes `context` verify against the shared store (taking a reference to it) in place of the
// store it had. Throws CryptoError.
void UseSystemTrustStore(SSL_CTX& context);

}  // namespace tallwick::platform::http::tls
