/*
 * Registers each source with the registry for its lifetime and implements the path taken once a
 * source has listeners. StartListened reads the source's listener set, settles the parent, asks
 * the samplers, builds the new context, then runs the on_started callbacks.
 */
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
  // The read section spans the whole call, since the set and its listeners are used up to the last
  // on_started.
  detail::ReadSection section;
  const detail::ActivityListenerSet* set = detail::ReadPublished(listeners_);
  if (!set) return {};

  static const ActivityContext kNoParent;
  // A detached activity has no local parent: only an explicit one, or none.
  Activity* current = make_current ? Activity::Current() : nullptr;
  const bool explicit_parent = parent != nullptr && parent->IsValid();
  // Parent order: an explicit valid parent, then the current activity (only when make_current),
  // else an invalid context, which makes a root.
  if (!explicit_parent) parent = current ? &current->Context() : &kNoParent;

  const ActivityCreationOptions options{*this, name, kind, *parent, tags};
  auto decision = ActivitySamplingResult::kAllDataAndRecorded;
  // The results rise from kNone to kAllDataAndRecorded, so the maximum is the most demanding
  // answer: kPropagationData and kAllData give kAllData, with flags kNone.
  if (set->samples) {
    decision = ActivitySamplingResult::kNone;
    for (const ActivityListener* listener : set->listeners) {
      decision = std::max(decision, listener->Sample(options));
    }
  }
  if (decision == ActivitySamplingResult::kNone) return {};

  Activity::Init init{
      .source = this,
      .name = name,
      .kind = kind,
      .context = {},
      .parent_span_id = parent->span_id,
      .has_remote_parent = parent->is_remote,
      .all_data_requested = decision >= ActivitySamplingResult::kAllData,
      .parent = (!explicit_parent && current) ? current->shared_from_this() : nullptr,
  };
  // A root gets a fresh trace id; a child keeps its parent's id and trace_state.
  init.context.trace_id = parent->IsValid() ? parent->trace_id : ActivityTraceId::CreateRandom();
  init.context.span_id = ActivitySpanId::CreateRandom();
  init.context.trace_flags = decision == ActivitySamplingResult::kAllDataAndRecorded
                                 ? ActivityTraceFlags::kRecorded
                                 : ActivityTraceFlags::kNone;
  init.context.trace_state = parent->trace_state;

  auto activity = std::make_shared<Activity>(Activity::Key{}, std::move(init));
  // Start tags are stored only when all data was requested.
  if (activity->IsAllDataRequested()) {
    for (const Tag& tag : tags)
      activity->SetTag(tag.key, tag.value);
  }
  // The activity is made current before on_started, so callbacks see it as current.
  if (make_current) Activity::SetCurrent(activity);
  for (const ActivityListener* listener : set->listeners) {
    if (listener->callbacks_.on_started) listener->callbacks_.on_started(*activity);
  }
  return ActivityHandle(std::move(activity));
}

}  // namespace tallwick::platform::telemetry
