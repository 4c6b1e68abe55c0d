#include "platform/telemetry/activity_source.h"

#include <algorithm>

#include "platform/telemetry/activity_listener.h"
#include "platform/telemetry/activity_registry.h"
#include "platform/telemetry/read_copy_update.h"

namespace tallwick::platform::telemetry {

ActivitySource::ActivitySource(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {
  ActivityRegistry::Instance().AddSource(*this);
}

ActivitySource::~ActivitySource() {
  ActivityRegistry::Instance().RemoveSource(*this);
}

ActivityHandle ActivitySource::StartListened(std::string_view name, ActivityKind kind,
                                             const ActivityContext* parent,
                                             std::span<const Tag> tags, bool make_current) const {
  detail::ReadSection section;
  const detail::ActivityListenerSet* set = detail::ReadPublished(listeners_);
  if (!set) return {};

  // A detached activity has no local parent: only an explicit one, or none.
  Activity* current = make_current ? Activity::Current() : nullptr;
  const bool explicit_parent = parent != nullptr && parent->IsValid();
  if (!explicit_parent) parent = current ? &current->Context() : nullptr;

  auto decision = ActivitySamplingResult::kAllDataAndRecorded;
  if (set->samples) {
    static const ActivityContext kNoParent;
    const ActivityCreationOptions options{*this, name, kind, parent ? *parent : kNoParent, tags};
    decision = ActivitySamplingResult::kNone;
    for (const ActivityListener* listener : set->listeners) {
      decision = std::max(decision, listener->Sample(options));
    }
  }
  if (decision == ActivitySamplingResult::kNone) return {};

  auto activity = std::make_shared<Activity>(
      Activity::Key{}, *this, name, kind, parent,
      decision == ActivitySamplingResult::kAllDataAndRecorded ? ActivityTraceFlags::kRecorded
                                                              : ActivityTraceFlags::kNone,
      decision >= ActivitySamplingResult::kAllData,
      (!explicit_parent && current) ? current->shared_from_this() : nullptr);
  if (activity->IsAllDataRequested()) {
    for (const Tag& tag : tags)
      activity->SetTag(tag.key, tag.value);
  }
  if (make_current) Activity::SetCurrent(activity);
  if (set->observes_starts) {
    for (const ActivityListener* listener : set->listeners) {
      if (listener->callbacks_.on_started) listener->callbacks_.on_started(*activity);
    }
  }
  return ActivityHandle(std::move(activity));
}

}  // namespace tallwick::platform::telemetry
