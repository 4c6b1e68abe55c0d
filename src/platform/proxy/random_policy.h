/*
 * Declares the random load-balancing policy: it reports the Random policy name and keeps the
 * random source it is given by shared pointer, drawing from it on every pick.
 */
#pragma once

// A destination drawn uniformly at random.

#include <memory>

#include "platform/proxy/load_balancing_policy.h"
#include "platform/proxy/random_source.h"

namespace tallwick::platform::proxy {

class RandomPolicy final : public LoadBalancingPolicy {
 public:
  explicit RandomPolicy(std::shared_ptr<RandomSource> random);
  std::string_view Name() const noexcept override { return LoadBalancingPolicies::Random; }
  std::shared_ptr<const DestinationState> PickDestination(DestinationList available) override;

 private:
  std::shared_ptr<RandomSource> random_;
};

}  // namespace tallwick::platform::proxy
