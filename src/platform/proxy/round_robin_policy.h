#pragma once

// The destinations in turn, from one atomic counter per cluster.

#include <atomic>
#include <cstdint>

#include "platform/proxy/load_balancing_policy.h"

namespace tallwick::platform::proxy {

class RoundRobinPolicy final : public LoadBalancingPolicy {
 public:
  std::string_view Name() const noexcept override { return LoadBalancingPolicies::RoundRobin; }
  std::shared_ptr<const DestinationState> PickDestination(DestinationList available) override;

 private:
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace tallwick::platform::proxy
