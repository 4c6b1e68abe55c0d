/*
 * Draws two different destinations from the shared random source and returns the one with fewer
 * requests in flight.
 */
#include "platform/proxy/power_of_two_choices_policy.h"

#include <utility>

namespace tallwick::platform::proxy {

PowerOfTwoChoicesPolicy::PowerOfTwoChoicesPolicy(std::shared_ptr<RandomSource> random)
    : random_(std::move(random)) {}

std::shared_ptr<const DestinationState> PowerOfTwoChoicesPolicy::PickDestination(
    DestinationList available) {
  if (available.empty()) return nullptr;
  // A single destination returns early, so Next is never asked to draw from zero others.
  if (available.size() == 1) return available[0];
  const std::size_t first = random_->Next(available.size());
  // A second index drawn from the others: skip over the first.
  std::size_t second = random_->Next(available.size() - 1);
  // Example with three destinations and first = 1: a draw of 0 stays 0 and a draw of 1 becomes 2,
  // so second never equals first.
  if (second >= first) ++second;
  const auto& a = available[first];
  const auto& b = available[second];
  // The strict comparison keeps the first drawn on a tie.
  return b->ConcurrentRequests() < a->ConcurrentRequests() ? b : a;
}

}  // namespace tallwick::platform::proxy
