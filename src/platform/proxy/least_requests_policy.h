#pragma once

// The destination with the fewest requests in flight; the first of them on a tie.

#include "platform/proxy/load_balancing_policy.h"

namespace tallwick::platform::proxy {

class LeastRequestsPolicy final : public LoadBalancingPolicy {
 public:
  std::string_view Name() const noexcept override { return LoadBalancingPolicies::LeastRequests; }
  std::shared_ptr<const DestinationState> PickDestination(DestinationList available) override;
};

}  // namespace tallwick::platform::proxy
