/*
 * Scans the list once and keeps the destination with the fewest requests in flight, returning null
 * for an empty list.
 */
#include "platform/proxy/least_requests_policy.h"

namespace tallwick::platform::proxy {

std::shared_ptr<const DestinationState> LeastRequestsPolicy::PickDestination(
    DestinationList available) {
  // A pointer into the span, so the chosen shared_ptr is copied only once, at the return.
  const std::shared_ptr<const DestinationState>* best = nullptr;
  std::int64_t best_count = 0;
  for (const auto& candidate : available) {
    const std::int64_t count = candidate->ConcurrentRequests();
    if (best == nullptr || count < best_count) {
      best = &candidate;
      best_count = count;
    }
  }
  return best ? *best : nullptr;
}

}  // namespace tallwick::platform::proxy
