#pragma once

// The destination with the smallest id (ordinal comparison): all traffic to one destination,
// the others standing by.

#include "platform/proxy/load_balancing_policy.h"

namespace tallwick::platform::proxy {

class FirstAlphabeticalPolicy final : public LoadBalancingPolicy {
 public:
  std::string_view Name() const noexcept override {
    return LoadBalancingPolicies::FirstAlphabetical;
  }
  std::shared_ptr<const DestinationState> PickDestination(DestinationList available) override;
};

}  // namespace tallwick::platform::proxy
