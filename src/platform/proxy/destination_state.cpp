#include "platform/proxy/destination_state.h"

#include <utility>

namespace tallwick::platform::proxy {

DestinationState::DestinationState(std::string destination_id, DestinationConfig config,
                                   std::shared_ptr<ConcurrencyCounter> counter)
    : destination_id_(std::move(destination_id)),
      config_(std::move(config)),
      counter_(counter ? std::move(counter) : std::make_shared<ConcurrencyCounter>()) {}

DestinationRequestScope::DestinationRequestScope(
    std::shared_ptr<const DestinationState> destination) noexcept
    : destination_(std::move(destination)) {
  if (destination_) destination_->Counter()->Increment();
}

DestinationRequestScope& DestinationRequestScope::operator=(
    DestinationRequestScope&& other) noexcept {
  if (this != &other) {
    Release();
    destination_ = std::move(other.destination_);
  }
  return *this;
}

DestinationRequestScope::~DestinationRequestScope() {
  Release();
}

void DestinationRequestScope::Release() noexcept {
  if (destination_) {
    destination_->Counter()->Decrement();
    destination_.reset();
  }
}

}  // namespace tallwick::platform::proxy
