#pragma once

// The one selection interface of the load balancer. Each policy lives in its own file; a cluster
// holds its own policy instance, so a policy's state (RoundRobin's counter) is per cluster.
// PickDestination runs per request on every I/O thread: no locks, only atomics.

#include <memory>
#include <span>
#include <string_view>

#include "platform/proxy/destination_state.h"

namespace tallwick::platform::proxy {

using DestinationList = std::span<const std::shared_ptr<const DestinationState>>;

class LoadBalancingPolicy {
 public:
  virtual ~LoadBalancingPolicy() = default;
  virtual std::string_view Name() const noexcept = 0;
  // One of the available destinations, or null when there is none.
  virtual std::shared_ptr<const DestinationState> PickDestination(DestinationList available) = 0;
};

// The policy names that clusters may use.
namespace LoadBalancingPolicies {
inline constexpr std::string_view PowerOfTwoChoices = "PowerOfTwoChoices";
inline constexpr std::string_view FirstAlphabetical = "FirstAlphabetical";
inline constexpr std::string_view LeastRequests = "LeastRequests";
inline constexpr std::string_view Random = "Random";
inline constexpr std::string_view RoundRobin = "RoundRobin";
}  // namespace LoadBalancingPolicies

}  // namespace tallwick::platform::proxy
