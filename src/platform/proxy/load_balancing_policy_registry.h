#pragma once

// The load-balancing policies by name. Each call to Create makes a fresh instance, for one
// cluster.

#include <array>
#include <memory>
#include <string_view>

#include "platform/proxy/load_balancing_policy.h"
#include "platform/proxy/random_source.h"

namespace tallwick::platform::proxy {

class LoadBalancingPolicyRegistry {
 public:
  static constexpr std::array<std::string_view, 5> kNames = {
      LoadBalancingPolicies::PowerOfTwoChoices, LoadBalancingPolicies::FirstAlphabetical,
      LoadBalancingPolicies::LeastRequests, LoadBalancingPolicies::Random,
      LoadBalancingPolicies::RoundRobin};

  explicit LoadBalancingPolicyRegistry(
      std::shared_ptr<RandomSource> random = DefaultRandomSource());

  // Names are compared with case.
  static bool IsKnown(std::string_view name) noexcept;
  // A new policy of that name, or null for an unknown name.
  std::unique_ptr<LoadBalancingPolicy> Create(std::string_view name) const;

 private:
  std::shared_ptr<RandomSource> random_;
};

}  // namespace tallwick::platform::proxy
