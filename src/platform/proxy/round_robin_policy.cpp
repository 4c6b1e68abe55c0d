/*
 * Each call takes the next counter value and picks index value modulo size: with three
 * destinations, values 0 to 3 pick 0, 1, 2, 0.
 */
#include "platform/proxy/round_robin_policy.h"

namespace tallwick::platform::proxy {

std::shared_ptr<const DestinationState> RoundRobinPolicy::PickDestination(
    DestinationList available) {
  if (available.empty()) return nullptr;
  const std::uint64_t turn = next_.fetch_add(1, std::memory_order_relaxed);
  return available[static_cast<std::size_t>(turn % available.size())];
}

}  // namespace tallwick::platform::proxy
