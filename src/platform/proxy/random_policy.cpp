/*
 * Draws an index below the list's size from the injected random source and returns that
 * destination; an empty list returns null without drawing.
 */
#include "platform/proxy/random_policy.h"

#include <utility>

namespace tallwick::platform::proxy {

RandomPolicy::RandomPolicy(std::shared_ptr<RandomSource> random) : random_(std::move(random)) {}

std::shared_ptr<const DestinationState> RandomPolicy::PickDestination(DestinationList available) {
  if (available.empty()) return nullptr;
  return available[random_->Next(available.size())];
}

}  // namespace tallwick::platform::proxy
