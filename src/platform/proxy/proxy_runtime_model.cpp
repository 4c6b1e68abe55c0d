/*
 * Implements the cluster's two lookups over its destination list: a linear scan by id that returns
 * the first match or null, and a pick that hands the whole list to the cluster's policy.
 */
#include "platform/proxy/proxy_runtime_model.h"

#include <utility>

namespace tallwick::platform::proxy {

ClusterState::ClusterState(ClusterConfig config,
                           std::vector<std::shared_ptr<const DestinationState>> destinations,
                           std::unique_ptr<LoadBalancingPolicy> policy,
                           std::shared_ptr<const http::client::HttpClientHandler> client_handler)
    : config_(std::move(config)),
      destinations_(std::move(destinations)),
      policy_(std::move(policy)),
      client_handler_(std::move(client_handler)) {}

const DestinationState* ClusterState::FindDestination(
    std::string_view destination_id) const noexcept {
  for (const auto& destination : destinations_) {
    if (destination->DestinationId() == destination_id) return destination.get();
  }
  return nullptr;
}

std::shared_ptr<const DestinationState> ClusterState::PickDestination() const {
  // PickDestination is const, yet the policy it calls may change its own state, as the round-robin
  // counter does.
  return policy_->PickDestination(destinations_);
}

}  // namespace tallwick::platform::proxy
