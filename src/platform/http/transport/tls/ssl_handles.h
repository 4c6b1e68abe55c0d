#pragma once

// Owning handles for OpenSSL's TLS objects, and the settings every server-side SSL_CTX of ours
// shares. This header includes OpenSSL: keep it out of public headers.

#include <openssl/ssl.h>

#include <memory>

#include "platform/crypto/openssl_util.h"

namespace tallwick::platform::http::tls {

using SslCtxPtr = std::unique_ptr<SSL_CTX, crypto::FreeFn<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, crypto::FreeFn<SSL_free>>;

// A new server context with the shared settings: TLS 1.2 and 1.3 only, no renegotiation, no
// compression, modern cipher suites, no stateful session cache (tickets resume sessions), idle
// record buffers released, no chain building per handshake (the chain is given), and the ALPN
// choice from the list selected for the handshake.
// Throws CryptoError when OpenSSL refuses.
SslCtxPtr NewServerContext();

}  // namespace tallwick::platform::http::tls
