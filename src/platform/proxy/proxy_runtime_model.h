#pragma once

// The engine's runtime view of an accepted configuration: each cluster with its destination
// states and its own load-balancing policy, each route with its cluster. Both are immutable and
// shared: a request that matched a route keeps the route, its cluster and its destinations alive
// until it ends, whatever configuration changes meanwhile.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client/http_client_handler.h"
#include "platform/proxy/destination_state.h"
#include "platform/proxy/load_balancing_policy.h"
#include "platform/proxy/proxy_config.h"

namespace tallwick::platform::proxy {

class ClusterState {
 public:
  ClusterState(ClusterConfig config,
               std::vector<std::shared_ptr<const DestinationState>> destinations,
               std::unique_ptr<LoadBalancingPolicy> policy,
               std::shared_ptr<const http::client::HttpClientHandler> client_handler = nullptr);

  const ClusterConfig& Config() const noexcept { return config_; }
  // In destination-id order.
  DestinationList Destinations() const noexcept { return destinations_; }
  const DestinationState* FindDestination(std::string_view destination_id) const noexcept;
  // A destination chosen by the cluster's policy among the available ones (every destination for
  // now: there are no health checks yet), or null when the cluster has none.
  std::shared_ptr<const DestinationState> PickDestination() const;
  // The connection policy of the cluster's upstream requests (made by the engine's client factory).
  const std::shared_ptr<const http::client::HttpClientHandler>& ClientHandler() const noexcept {
    return client_handler_;
  }

 private:
  ClusterConfig config_;
  std::vector<std::shared_ptr<const DestinationState>> destinations_;
  std::unique_ptr<LoadBalancingPolicy> policy_;
  std::shared_ptr<const http::client::HttpClientHandler> client_handler_;
};

// A route as the forwarder finds it in its endpoint's metadata.
struct ProxyRoute {
  RouteConfig config;
  std::shared_ptr<const ClusterState> cluster;
};

// Everything built from one accepted configuration.
struct ProxyRuntimeSnapshot {
  std::shared_ptr<const ProxyConfig> config;
  std::vector<std::shared_ptr<const ProxyRoute>> routes;  // in configuration order
  std::map<std::string, std::shared_ptr<const ClusterState>, std::less<>> clusters;  // by id

  const ClusterState* FindCluster(std::string_view cluster_id) const noexcept {
    const auto it = clusters.find(cluster_id);
    return it == clusters.end() ? nullptr : it->second.get();
  }
};

}  // namespace tallwick::platform::proxy
