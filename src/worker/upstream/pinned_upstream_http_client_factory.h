#pragma once

// The proxy engine's upstream client factory: the standard handler of every cluster, plus, for a
// cluster that belongs to a site, a server-certificate check that follows the site's pinned
// upstream authorities as they are at each handshake.

#include "platform/http/client/http_client_handler_settings.h"
#include "platform/logging/logger.h"
#include "platform/proxy/forwarder_http_client_factory.h"
#include "worker/upstream/upstream_ca_store.h"

namespace tallwick::worker::upstream {

class PinnedUpstreamHttpClientFactory final : public platform::proxy::ForwarderHttpClientFactory {
 public:
  // `store` must outlive the factory and every handler it configured; `logger` is the factory's
  // own ("Tallwick.Worker.Runtime.PinnedUpstreamHttpClientFactory").
  PinnedUpstreamHttpClientFactory(const UpstreamCaStore& store, platform::logging::Logger logger);

  // The standard configuration first. Then, unless the cluster accepts any server certificate or
  // its "SiteId" metadata is missing or not 32 hexadecimal digits, a check that at each handshake
  // reads the site's current roots: without roots it accepts what the standard check accepts
  // (trusted chain and matching host name); with roots the certificate must chain to one of them
  // (the chain the TLS layer built plays no part) and name the host of the connection.
  void ConfigureHandler(const platform::proxy::ForwarderHttpClientContext& context,
                        platform::http::client::HttpClientHandlerSettings& handler) override;

 private:
  const UpstreamCaStore& store_;
  platform::logging::Logger logger_;
};

}  // namespace tallwick::worker::upstream
