/*
 * Wires the worker's proxy engine: a config manager fed by the in-memory provider publishes routes
 * into the given endpoint data source. Route handlers keep the client's Host header, the
 * load-balancing registry is a default one, and upstream clients come from the given factory.
 */
#include "worker/upstream/worker_proxy_engine.h"

#include "platform/proxy/proxy_route_handler.h"
#include "worker/upstream/in_memory_proxy_config_provider.h"

namespace tallwick::worker::upstream {
namespace {

// The one request transform of every route: the destination receives the Host header the client
// sent.
platform::proxy::ForwardedHeaderOptions WorkerHeaderOptions() {
  platform::proxy::ForwardedHeaderOptions options;
  options.keep_original_host = true;
  return options;
}

}  // namespace

WorkerProxyEngine::WorkerProxyEngine(
    std::shared_ptr<InMemoryProxyConfigProvider> provider,
    std::shared_ptr<platform::proxy::ForwarderHttpClientFactory> client_factory,
    std::shared_ptr<platform::http::DynamicEndpointDataSource> endpoints,
    platform::logging::LoggerFactory& logs)
    : manager_(std::move(provider), std::move(endpoints),
               std::make_shared<platform::proxy::ForwardingRouteHandlerFactory>(
                   logs, WorkerHeaderOptions()),
               logs.CreateLogger("Tallwick.Platform.Proxy.ProxyConfigManager"),
               platform::proxy::LoadBalancingPolicyRegistry(), std::move(client_factory)) {}

}  // namespace tallwick::worker::upstream
