#pragma once

// Two distinct destinations drawn at random; the one with fewer requests in flight wins (the
// first drawn on a tie).

#include <memory>

#include "platform/proxy/load_balancing_policy.h"
#include "platform/proxy/random_source.h"

namespace tallwick::platform::proxy {

class PowerOfTwoChoicesPolicy final : public LoadBalancingPolicy {
 public:
  explicit PowerOfTwoChoicesPolicy(std::shared_ptr<RandomSource> random);
  std::string_view Name() const noexcept override {
    return LoadBalancingPolicies::PowerOfTwoChoices;
  }
  std::shared_ptr<const DestinationState> PickDestination(DestinationList available) override;

 private:
  std::shared_ptr<RandomSource> random_;
};

}  // namespace tallwick::platform::proxy
