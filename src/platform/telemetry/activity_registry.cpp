/*
 * Keeps the process-wide lists of sources and started listeners, and publishes on each source an
 * immutable set of the listeners that chose it. Every change runs under the registry mutex: it
 * builds a new set from a copy, swaps it into the source's atomic pointer, then waits for readers
 * before the retired sets are freed, so StartListened never sees a set it is reading deleted.
 */
#include "platform/telemetry/activity_registry.h"

#include <algorithm>
#include <memory>

#include "platform/telemetry/activity_listener.h"
#include "platform/telemetry/activity_source.h"
#include "platform/telemetry/read_copy_update.h"

namespace tallwick::platform::telemetry {

using detail::ActivityListenerSet;

namespace {

std::unique_ptr<const ActivityListenerSet> MakeSet(std::vector<const ActivityListener*> listeners) {
  // No listeners means no set, so a null pointer alone tells HasListeners there is nothing to do.
  if (listeners.empty()) return nullptr;
  return std::make_unique<const ActivityListenerSet>(std::move(listeners));
}

}  // namespace

namespace detail {

// listeners is declared before samples, so it is already filled when any_of scans it.
ActivityListenerSet::ActivityListenerSet(std::vector<const ActivityListener*> listening)
    : listeners(std::move(listening)),
      samples(std::any_of(listeners.begin(), listeners.end(), [](const ActivityListener* listener) {
        return static_cast<bool>(listener->callbacks_.sample);
      })) {}

}  // namespace detail

ActivityRegistry& ActivityRegistry::Instance() {
  static ActivityRegistry registry;
  return registry;
}

ActivityRegistry::ActivityRegistry() {
  detail::EnsureReaderRegistry();
}

void ActivityRegistry::AddSource(const ActivitySource& source) {
  std::lock_guard lock(mutex_);
  sources_.push_back(&source);
  std::vector<const ActivityListener*> listening;
  for (const ActivityListener* listener : listeners_) {
    if (listener->callbacks_.should_listen_to(source)) listening.push_back(listener);
  }
  // Nobody can have read the source's (empty) set yet.
  detail::Exchange(source.listeners_, MakeSet(std::move(listening)));
}

void ActivityRegistry::RemoveSource(const ActivitySource& source) {
  std::lock_guard lock(mutex_);
  sources_.erase(std::remove(sources_.begin(), sources_.end(), &source), sources_.end());
  const auto retired = detail::Exchange<ActivityListenerSet>(source.listeners_, nullptr);
  // Waiting only when a set existed lets a StartListened still reading it finish before the source
  // goes away.
  if (retired) detail::WaitForReaders();
}

void ActivityRegistry::StartListener(ActivityListener& listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(&listener);
  std::vector<std::unique_ptr<const ActivityListenerSet>> retired;
  for (const ActivitySource* source : sources_) {
    if (!listener.callbacks_.should_listen_to(*source)) continue;
    // A relaxed load is enough because the pointer changes only under mutex_, which is held here.
    const ActivityListenerSet* current = source->listeners_.load(std::memory_order_relaxed);
    std::vector<const ActivityListener*> listening;
    if (current) listening = current->listeners;
    listening.push_back(&listener);
    retired.push_back(detail::Exchange(source->listeners_, MakeSet(std::move(listening))));
  }
  // One wait covers every source changed; the retired sets are freed when the vector leaves scope
  // after it.
  if (!retired.empty()) detail::WaitForReaders();
}

void ActivityRegistry::RemoveListener(ActivityListener& listener) {
  std::lock_guard lock(mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), &listener), listeners_.end());
  std::vector<std::unique_ptr<const ActivityListenerSet>> retired;
  for (const ActivitySource* source : sources_) {
    const ActivityListenerSet* current = source->listeners_.load(std::memory_order_relaxed);
    if (!current) continue;
    auto listening = current->listeners;
    const auto kept = std::remove(listening.begin(), listening.end(), &listener);
    // std::remove returns end when the listener is absent, so that source keeps its set; a set
    // left empty becomes null.
    if (kept == listening.end()) continue;
    listening.erase(kept, listening.end());
    retired.push_back(detail::Exchange(source->listeners_, MakeSet(std::move(listening))));
  }
  // Afterwards no reader holds a set that names the listener.
  if (!retired.empty()) detail::WaitForReaders();
}

}  // namespace tallwick::platform::telemetry
