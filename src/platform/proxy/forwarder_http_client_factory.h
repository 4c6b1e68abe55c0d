#pragma once

// Makes the connection handler (TLS policy, ALPN offer, pooling) of each cluster's upstream
// requests. The configuration manager asks for one whenever it builds a cluster; a cluster whose
// client settings, request settings and metadata did not change keeps its previous handler, so its
// pooled connections survive configuration changes.
//
// Derive from it to change the handler of every cluster (ConfigureHandler), keeping the standard
// configuration by calling the base first.

#include <memory>
#include <optional>
#include <string>

#include "platform/http/client/http_client_handler.h"
#include "platform/proxy/proxy_config.h"

namespace tallwick::platform::proxy {

struct ForwarderHttpClientContext {
  std::string cluster_id;
  // The cluster's previous generation, when it had one.
  std::optional<HttpClientSettings> old_client_settings;
  std::optional<HttpRequestSettings> old_request_settings;
  std::optional<Metadata> old_metadata;
  std::shared_ptr<const http::client::HttpClientHandler> old_handler;
  // The generation being built.
  std::optional<HttpClientSettings> new_client_settings;
  std::optional<HttpRequestSettings> new_request_settings;
  Metadata new_metadata;
};

class ForwarderHttpClientFactory {
 public:
  virtual ~ForwarderHttpClientFactory() = default;

  // The cluster's handler: the old one when nothing that shapes it changed, a new one otherwise.
  // Throws CryptoError when OpenSSL refuses the TLS settings.
  std::shared_ptr<const http::client::HttpClientHandler> CreateHandler(
      const ForwarderHttpClientContext& context);

  // The standard configuration: no automatic redirects or decompression (the client has none),
  // up to 1024 idle pooled connections per destination and thread, accept any server
  // certificate when the client settings say so, and offer "h2" by ALPN to clusters that ask for
  // HTTP/2 ("h2" alone when they demand exactly HTTP/2).
  virtual void ConfigureHandler(const ForwarderHttpClientContext& context,
                                http::client::HttpClientHandlerSettings& handler);

 protected:
  // Whether the old handler can be kept.
  virtual bool CanReuseHandler(const ForwarderHttpClientContext& context) const;
};

// Whether a cluster's upstream requests must use HTTP/2 and nothing else.
bool DemandsHttp2(const std::optional<HttpRequestSettings>& settings) noexcept;
// Whether a cluster's upstream requests prefer HTTP/2 (exactly or where offered).
bool PrefersHttp2(const std::optional<HttpRequestSettings>& settings) noexcept;

}  // namespace tallwick::platform::proxy
