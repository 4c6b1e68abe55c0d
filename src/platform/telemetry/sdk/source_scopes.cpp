/*
 * Add writes slots under the mutex, while Of reads them without a lock. A new slot's scope and
 * source are stored before used_ is released, so a reader that acquires the count sees both
 * pointers set.
 */
#include "platform/telemetry/sdk/source_scopes.h"

namespace tallwick::platform::telemetry::sdk {

void SourceScopes::Add(const ActivitySource& source) {
  std::lock_guard lock(mutex_);
  const std::size_t used = used_.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  for (std::size_t i = 0; i < used && !slot; ++i) {
    if (slots_[i].source.load(std::memory_order_relaxed) == &source) slot = &slots_[i];
  }
  // Once all kMaxKept slots are used, a new source is not kept and Of returns copies for it.
  if (!slot && used == kMaxKept) return;
  const InstrumentationScope& kept = kept_.emplace_back(source.Name(), source.Version());
  if (slot) {
    // The earlier source at this address is gone, and with it every span that named it.
    slot->scope.store(&kept, std::memory_order_release);
    return;
  }
  slots_[used].scope.store(&kept, std::memory_order_relaxed);
  slots_[used].source.store(&source, std::memory_order_relaxed);
  // Published last, so any reader that sees the new count also sees this slot's source and scope.
  used_.store(used + 1, std::memory_order_release);
}

InstrumentationScope SourceScopes::Of(const ActivitySource& source) const {
  const std::size_t used = used_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) {
    if (slots_[i].source.load(std::memory_order_relaxed) != &source) continue;
    const InstrumentationScope& kept = *slots_[i].scope.load(std::memory_order_acquire);
    return {ScopeText::Borrowed(kept.name), ScopeText::Borrowed(kept.version)};
  }
  // An unkept source gets owned copies of its name and version.
  return {source.Name(), source.Version()};
}

}  // namespace tallwick::platform::telemetry::sdk
