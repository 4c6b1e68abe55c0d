/*
 * Picks the destination with the smallest id.
 */
#include "platform/proxy/first_alphabetical_policy.h"

namespace tallwick::platform::proxy {

std::shared_ptr<const DestinationState> FirstAlphabeticalPolicy::PickDestination(
    DestinationList available) {
  const std::shared_ptr<const DestinationState>* best = nullptr;
  for (const auto& candidate : available) {
    // The strict less-than keeps the first of equal ids.
    if (best == nullptr || candidate->DestinationId() < (*best)->DestinationId()) best = &candidate;
  }
  // An empty list yields null.
  return best ? *best : nullptr;
}

}  // namespace tallwick::platform::proxy
