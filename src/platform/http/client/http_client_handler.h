#pragma once

// The immutable connection policy clients share: the settings and the TLS context built from them
// once. Pools key their connections by the handler, so clients with one handler share
// connections and clients with different TLS policies never do.

#include <memory>

#include "platform/http/client/http_client_handler_settings.h"

namespace tallwick::platform::http::tls {
class TlsClientContext;
}  // namespace tallwick::platform::http::tls

namespace tallwick::platform::http::client {

class HttpClientHandler {
 public:
  // Throws CryptoError when OpenSSL refuses to build the TLS context.
  static std::shared_ptr<const HttpClientHandler> Create(HttpClientHandlerSettings settings);
  ~HttpClientHandler();
  HttpClientHandler(const HttpClientHandler&) = delete;
  HttpClientHandler& operator=(const HttpClientHandler&) = delete;

  const HttpClientHandlerSettings& Settings() const noexcept { return settings_; }

  // The TLS client context built from the settings, shared by the handler's connections.
  const tls::TlsClientContext& Tls() const noexcept { return *tls_; }

 private:
  // Only Create can name the key; it lets make_shared reach the constructor.
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  HttpClientHandler(ConstructionKey, HttpClientHandlerSettings settings);

 private:
  HttpClientHandlerSettings settings_;
  std::unique_ptr<const tls::TlsClientContext> tls_;
};

}  // namespace tallwick::platform::http::client
