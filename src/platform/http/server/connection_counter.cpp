/*
 * Keeps a relaxed atomic count under a limit: TryAcquire returns a slot that owns one unit, and
 * the slot gives it back on Release, on move-assignment or when destroyed.
 */
#include "platform/http/server/connection_counter.h"

namespace tallwick::platform::http {

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    Release();
    counter_ = other.counter_;
    other.counter_ = nullptr;
  }
  return *this;
}

void ConnectionSlot::Release() noexcept {
  if (counter_ != nullptr) {
    counter_->count_.fetch_sub(1, std::memory_order_relaxed);
    counter_ = nullptr;
  }
}

ConnectionSlot ConnectionCounter::TryAcquire() noexcept {
  // The increment comes first and the old value is tested afterwards. With limit 2 and count 2,
  // fetch_add sees 2, so the increment is undone and an empty slot is returned.
  if (count_.fetch_add(1, std::memory_order_relaxed) >= limit_) {
    count_.fetch_sub(1, std::memory_order_relaxed);
    return ConnectionSlot();
  }
  return ConnectionSlot(this);
}

}  // namespace tallwick::platform::http
