#pragma once

// The reverse-proxy engine as the worker registers it: configured from the in-memory provider,
// upstream clients made by the given factory (the pinning one in the process), every route
// forwarding with the client's Host header unchanged, and routes published into the endpoint
// data source that the front end's router reads.

#include <memory>

#include "platform/http/server/routing/endpoint_data_source.h"
#include "platform/logging/logger_factory.h"
#include "platform/proxy/forwarder_http_client_factory.h"
#include "platform/proxy/proxy_config_manager.h"

namespace tallwick::worker::upstream {

class InMemoryProxyConfigProvider;

class WorkerProxyEngine {
 public:
  WorkerProxyEngine(std::shared_ptr<InMemoryProxyConfigProvider> provider,
                    std::shared_ptr<platform::proxy::ForwarderHttpClientFactory> client_factory,
                    std::shared_ptr<platform::http::DynamicEndpointDataSource> endpoints,
                    platform::logging::LoggerFactory& logs);

  // Loads the provider's configuration and follows its changes.
  void Start() { manager_.Start(); }
  const platform::proxy::ProxyConfigManager& Manager() const noexcept { return manager_; }

 private:
  platform::proxy::ProxyConfigManager manager_;
};

}  // namespace tallwick::worker::upstream
