#pragma once

// Per-handshake TLS options of an HTTPS listener: for every ClientHello the server asks a
// selector, with the SNI name, for the certificate, the ALPN protocols and the TLS versions.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/certificate.h"

namespace tallwick::platform::http {

// A server certificate (with its private key and chain) prepared for serving TLS: checked and
// assembled once per certificate, never per handshake; the handshake only takes references. Shared
// ownership keeps it usable by a handshake that took it even after its publisher released it.
class ServerCertificateContext {
 public:
  // Throws CryptoError when the certificate has no private key or the key does not match.
  static std::shared_ptr<const ServerCertificateContext> Create(
      const crypto::Certificate& certificate_with_key,
      const std::vector<crypto::Certificate>& chain = {});
  ~ServerCertificateContext();
  ServerCertificateContext(const ServerCertificateContext&) = delete;
  ServerCertificateContext& operator=(const ServerCertificateContext&) = delete;

  const crypto::Certificate& Certificate() const noexcept { return certificate_; }
  // The chain as an OpenSSL STACK_OF(X509)* (null without one), for the server's TLS layer. A
  // handshake that uses the certificate takes its own references to the certificate, the key and
  // the chain, so they outlive this object as long as needed.
  void* NativeChain() const noexcept { return chain_; }

 private:
  // Only Create can name the key; it lets make_shared reach the constructor.
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  ServerCertificateContext(ConstructionKey, crypto::Certificate certificate, void* chain);

 private:
  crypto::Certificate certificate_;
  void* chain_;  // STACK_OF(X509)*, owned; may be null
};

enum class TlsVersion { Tls12, Tls13 };

// An ALPN protocol list in preference order ("h2", "http/1.1"); shared by many handshakes.
using AlpnProtocols = std::vector<std::string>;

struct TlsServerOptions {
  std::shared_ptr<const ServerCertificateContext> certificate;
  std::shared_ptr<const AlpnProtocols> alpn;
  TlsVersion min_version = TlsVersion::Tls12;
  TlsVersion max_version = TlsVersion::Tls13;
};

// Called on the connection's I/O thread for every handshake; must not block. `sni` is nullopt
// when the client sent no server name.
using TlsOptionsSelector = std::function<TlsServerOptions(std::optional<std::string_view> sni)>;

}  // namespace tallwick::platform::http
