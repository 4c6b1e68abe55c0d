#pragma once

// Per-handshake TLS options of an HTTPS listener: for every ClientHello the server asks a
// selector, with the SNI name, for the certificate, the ALPN protocols and the TLS versions.

#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// What a check of a server's certificate is shown, once per new client connection, during the
// handshake.
struct ServerCertificateInfo {
  std::string host;                            // the host the connection was made for
  const crypto::Certificate& leaf;             // the server's certificate
  std::span<const crypto::Certificate> chain;  // what the server sent, leaf first
  bool host_name_matches;                      // whether the leaf names `host`
  bool chain_trusted;                          // whether the system trust store accepts it
};

// Accepts (true) or refuses the server's certificate; runs on the connection's I/O thread.
using ServerCertificateCheck = std::function<bool(const ServerCertificateInfo&)>;

// The policy of a TLS client context, shared by its connections.
struct TlsClientOptions {
  // Accepts any server certificate (no chain or host-name check). Wins over the custom check.
  bool accept_any_server_certificate = false;
  // Decides instead of the standard check (trusted chain and matching host name) when set.
  ServerCertificateCheck server_certificate_check;
  // Offered in every handshake, in order of preference.
  AlpnProtocols alpn{"http/1.1"};
};

// What one client connection sends and checks.
struct TlsConnectOptions {
  // Sent as the server name (not for an IP literal) and the name the certificate must carry.
  std::string host;
  // Without it, "h2" is left out of the ALPN offer.
  bool offer_h2 = true;
  // Presented when the server asks for a certificate (with its private key).
  std::optional<crypto::Certificate> client_certificate;
};

}  // namespace tallwick::platform::http
