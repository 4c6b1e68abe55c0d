#include "platform/telemetry/activity.h"

#include "platform/telemetry/activity_listener.h"
#include "platform/telemetry/activity_registry.h"
#include "platform/telemetry/activity_source.h"
#include "platform/telemetry/read_copy_update.h"

namespace tallwick::platform::telemetry {

namespace {

std::shared_ptr<Activity>& CurrentSlot() noexcept {
  thread_local std::shared_ptr<Activity> current;
  return current;
}

// The tag with `key` in `tags` (const or not), or null.
template <typename Tags>
auto FindTag(Tags& tags, std::string_view key) noexcept -> decltype(tags.data()) {
  for (auto& tag : tags) {
    const std::string_view stored = tag.key.View();
    // The same TagName is the same text: no need to compare it.
    if (stored.size() == key.size() && (stored.data() == key.data() || stored.compare(key) == 0))
      return &tag;
  }
  return nullptr;
}

// Wall-clock time read from the steady clock: each thread pairs a reading of both clocks and
// takes the wall-clock time of a later steady reading from that pair, reading both afresh once
// the pair is older than kAnchorAge. A span start takes one clock reading instead of two; its
// wall-clock time is off by no more than the wall clock's adjustment within kAnchorAge (parts of
// a microsecond while it is slewed), and its duration is exact.
class WallClockAnchor {
 public:
  std::chrono::system_clock::time_point WallTimeOf(
      std::chrono::steady_clock::time_point now) noexcept {
    if (now - steady_ >= kAnchorAge || now < steady_) [[unlikely]] {
      wall_ = std::chrono::system_clock::now();
      steady_ = std::chrono::steady_clock::now();
    }
    return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now - steady_);
  }

 private:
  static constexpr std::chrono::milliseconds kAnchorAge{100};

  std::chrono::system_clock::time_point wall_{};
  // The epoch of the steady clock, far in the past: the first reading takes a new pair.
  std::chrono::steady_clock::time_point steady_{};
};

std::chrono::system_clock::time_point WallTimeOf(
    std::chrono::steady_clock::time_point now) noexcept {
  thread_local WallClockAnchor anchor;
  return anchor.WallTimeOf(now);
}

}  // namespace

Activity::Activity(Key, const ActivitySource& source, std::string_view name, ActivityKind kind,
                   const ActivityContext* parent, ActivityTraceFlags flags, bool all_data_requested,
                   std::shared_ptr<Activity> local_parent)
    : source_(&source),
      name_(name),
      kind_(kind),
      context_{
          .trace_id = parent ? parent->trace_id : ActivityTraceId::CreateRandom(),
          .span_id = ActivitySpanId::CreateRandom(),
          .trace_flags = flags,
          .trace_state = parent ? parent->trace_state : std::string(),
          .is_remote = false,
      },
      parent_span_id_(parent ? parent->span_id : ActivitySpanId()),
      has_remote_parent_(parent && parent->is_remote),
      all_data_requested_(all_data_requested),
      parent_(std::move(local_parent)),
      start_steady_(std::chrono::steady_clock::now()),
      start_time_(WallTimeOf(start_steady_)) {}

Activity::~Activity() = default;

Activity* Activity::Current() noexcept {
  return CurrentSlot().get();
}

void Activity::SetCurrent(std::shared_ptr<Activity> activity) noexcept {
  CurrentSlot() = std::move(activity);
}

Activity& Activity::SetStatus(ActivityStatusCode code, std::string_view description) {
  status_ = code;
  status_description_ = code == ActivityStatusCode::kError ? std::string(description) : "";
  return *this;
}

Activity& Activity::SetOperationName(std::string name) {
  name_ = std::move(name);
  return *this;
}

ActivityRecording Activity::TakeRecording() noexcept {
  return ActivityRecording{std::move(name_), std::move(tags_), std::move(status_description_)};
}

const StoredTagValue* Activity::GetTagItem(std::string_view key) const noexcept {
  const StoredTag* tag = FindTag(tags_, key);
  return tag ? &tag->value : nullptr;
}

Activity& Activity::SetTag(TagKeyView key, TagValue value) {
  if (StoredTag* tag = FindTag(tags_, key)) {
    AssignStored(tag->value, value);
    return *this;
  }
  // Spans carry about a dozen tags (the HTTP conventions' attributes): one allocation for them
  // instead of a growing vector's five.
  if (tags_.capacity() == 0) tags_.reserve(12);
  // Built in place (the key straight from the view): no stored tag is made to be moved in.
  AssignStored(tags_.emplace_back(key).value, value);
  return *this;
}

void Activity::Stop() {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  duration_ = std::chrono::steady_clock::now() - start_steady_;
  {
    detail::ReadSection section;
    if (const detail::ActivityListenerSet* set = detail::ReadPublished(source_->listeners_)) {
      std::size_t callbacks_left = 0;
      for (const ActivityListener* listener : set->listeners)
        callbacks_left += listener->callbacks_.on_stopped ? 1 : 0;
      for (const ActivityListener* listener : set->listeners) {
        if (!listener->callbacks_.on_stopped) continue;
        in_last_stop_callback_ = --callbacks_left == 0;
        listener->callbacks_.on_stopped(*this);
      }
      in_last_stop_callback_ = false;
    }
  }
  std::shared_ptr<Activity>& current = CurrentSlot();
  if (current.get() == this) {
    // Parents never change after construction, so walking them is safe from any thread.
    std::shared_ptr<Activity> next = parent_;
    while (next && next->IsStopped())
      next = next->parent_;
    current = std::move(next);
  }
}

// The previous activity is moved out of the slot, not shared: the slot changes at once anyway.
ActivityScope::ActivityScope(Activity* activity) : previous_(std::move(CurrentSlot())) {
  Activity::SetCurrent(activity ? activity->shared_from_this() : nullptr);
}

ActivityScope::~ActivityScope() {
  Activity::SetCurrent(std::move(previous_));
}

}  // namespace tallwick::platform::telemetry
