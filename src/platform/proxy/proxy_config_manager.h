#pragma once

// Keeps the engine on its provider's latest acceptable configuration. On start and whenever the
// current configuration's change token fires, it reads the provider's configuration and validates
// it. A refused configuration is logged (each reason at Error) and changes nothing: the previous
// routes stay published. An accepted one is built into clusters (destination in-flight counters
// carried over where a destination keeps its id in its cluster) and routes, and published as one
// endpoint per route into the endpoint data source, with the route as endpoint metadata and the
// handler that the RouteHandlerFactory makes for it. Each cluster gets its upstream connection
// handler from the client factory (the standard one unless another is given).
//
// Requests never wait for a change: the snapshot and the endpoint set are replaced atomically, and
// requests that hold the previous ones keep them alive until they end.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/async/cancellation.h"
#include "platform/concurrency/snapshot_cell.h"
#include "platform/http/server/routing/endpoint_data_source.h"
#include "platform/logging/logger.h"
#include "platform/proxy/forwarder_http_client_factory.h"
#include "platform/proxy/load_balancing_policy_registry.h"
#include "platform/proxy/proxy_config.h"
#include "platform/proxy/proxy_runtime_model.h"
#include "platform/proxy/route_handler_factory.h"

namespace tallwick::platform::proxy {

class ProxyConfigManager {
 public:
  ProxyConfigManager(std::shared_ptr<IProxyConfigProvider> provider,
                     std::shared_ptr<http::DynamicEndpointDataSource> endpoints,
                     std::shared_ptr<RouteHandlerFactory> handlers, logging::Logger logger,
                     LoadBalancingPolicyRegistry policies = LoadBalancingPolicyRegistry(),
                     std::shared_ptr<ForwarderHttpClientFactory> client_factory = nullptr);
  ~ProxyConfigManager();
  ProxyConfigManager(const ProxyConfigManager&) = delete;
  ProxyConfigManager& operator=(const ProxyConfigManager&) = delete;

  // Loads the provider's configuration and follows its changes from now on. Called once, by the
  // composition, before the provider's first change; later reloads run on the thread that fires
  // the change token (the provider's Apply), one at a time.
  void Start();

  // The runtime model of the configuration in force; empty (no routes, no clusters) until one is
  // accepted.
  std::shared_ptr<const ProxyRuntimeSnapshot> Current() const { return current_.Load(); }

 private:
  void Reload();
  void OnChange();
  // Validates and, when accepted, builds and publishes; returns whether it was accepted.
  bool Apply(const std::shared_ptr<const ProxyConfig>& config);
  std::shared_ptr<const ProxyRuntimeSnapshot> Build(
      const std::shared_ptr<const ProxyConfig>& config) const;

  const std::shared_ptr<IProxyConfigProvider> provider_;
  const std::shared_ptr<http::DynamicEndpointDataSource> endpoints_;
  const std::shared_ptr<RouteHandlerFactory> handlers_;
  const logging::Logger logger_;
  const LoadBalancingPolicyRegistry policies_;
  const std::shared_ptr<ForwarderHttpClientFactory> client_factory_;

  concurrency::SnapshotCell<const ProxyRuntimeSnapshot> current_;

  // Configuration side only: serialises reloads.
  std::mutex reload_mutex_;
  std::shared_ptr<const ProxyConfig> last_seen_;
  async::CancellationRegistration registration_;
  bool stopped_ = false;
  bool changed_during_reload_ = false;
};

}  // namespace tallwick::platform::proxy
