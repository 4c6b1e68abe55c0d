#pragma once

// A span: one timed operation with a name, a kind, tags and a status, placed in a trace by its
// W3C ids. Activities are made by ActivitySource::StartActivity and ended by Stop (or by the
// handle going out of scope).

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/telemetry/activity_context.h"
#include "platform/telemetry/tag.h"

namespace tallwick::platform::telemetry {

class ActivitySource;

enum class ActivityKind { kInternal, kServer, kClient, kProducer, kConsumer };

enum class ActivityStatusCode { kUnset, kOk, kError };

// What a stopped activity recorded beyond its ids and times, as taken by its last listener.
struct ActivityRecording {
  std::string operation_name;
  std::vector<StoredTag> tags;
  std::string status_description;
};

// Mutated by one thread at a time (the one running the operation); listeners read it in their
// callbacks. A listener that wants to keep an activity after OnStopped takes shared_from_this(),
// and copies what it wants to read of the name, tags and status description: the last listener
// called at the stop may take them (see TakeRecording).
class Activity : public std::enable_shared_from_this<Activity> {
 public:
  // Only ActivitySource makes activities.
  class Key {
    friend class ActivitySource;
    Key() = default;
  };

  struct Init {
    const ActivitySource* source;
    std::string_view name;
    ActivityKind kind;
    ActivityContext context;
    ActivitySpanId parent_span_id;
    bool has_remote_parent;
    bool all_data_requested;
    std::shared_ptr<Activity> parent;
  };
  Activity(Key, Init&& init);
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
  ~Activity();

  // The activity most recently started on this thread and not yet stopped, or null. Code that
  // moves work to another thread or suspends a coroutine passes the context explicitly instead.
  static Activity* Current() noexcept;

  const ActivitySource& Source() const noexcept { return *source_; }
  const std::string& OperationName() const noexcept { return name_; }
  ActivityKind Kind() const noexcept { return kind_; }
  const ActivityContext& Context() const noexcept { return context_; }
  const ActivityTraceId& TraceId() const noexcept { return context_.trace_id; }
  const ActivitySpanId& SpanId() const noexcept { return context_.span_id; }
  // Empty for a root activity.
  const ActivitySpanId& ParentSpanId() const noexcept { return parent_span_id_; }
  bool HasRemoteParent() const noexcept { return has_remote_parent_; }
  bool Recorded() const noexcept { return context_.Recorded(); }
  // False when the listeners only want the ids propagated: callers may skip costly tags.
  bool IsAllDataRequested() const noexcept { return all_data_requested_; }

  std::chrono::system_clock::time_point StartTime() const noexcept { return start_time_; }
  // Zero until stopped.
  std::chrono::nanoseconds Duration() const noexcept { return duration_; }
  std::chrono::system_clock::time_point EndTime() const noexcept { return start_time_ + duration_; }
  bool IsStopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

  ActivityStatusCode Status() const noexcept { return status_; }
  const std::string& StatusDescription() const noexcept { return status_description_; }
  // The description is kept only with kError.
  Activity& SetStatus(ActivityStatusCode code, std::string_view description = {});

  const std::vector<StoredTag>& Tags() const noexcept { return tags_; }
  const StoredTagValue* GetTagItem(std::string_view key) const noexcept;
  // Sets a tag, replacing one with the same key. A TagName key (a literal, a constexpr name) is
  // kept as a view; other keys are copied.
  Activity& SetTag(TagKeyView key, TagValue value);
  // Renames the activity once what names it is known (an HTTP server span learns its route only
  // after routing).
  Activity& SetOperationName(std::string name);

  // True only inside the last on_stopped callback of the stop: no listener reads the activity
  // after it, so that callback may take the recording instead of copying it.
  bool MayTakeRecording() const noexcept { return in_last_stop_callback_; }
  // Moves the name, tags and status description out (they are empty afterwards). Only where
  // MayTakeRecording() is true.
  ActivityRecording TakeRecording() noexcept;

  // Ends the activity: fixes its duration, tells the listeners and, when it is this thread's
  // current activity, makes its nearest running ancestor current again. Later calls do nothing.
  void Stop();

 private:
  friend class ActivitySource;
  friend class ActivityScope;
  static void SetCurrent(std::shared_ptr<Activity> activity) noexcept;

  const ActivitySource* source_;
  std::string name_;
  ActivityKind kind_;
  ActivityContext context_;
  ActivitySpanId parent_span_id_;
  bool has_remote_parent_;
  bool all_data_requested_;
  // The local parent, held until this activity stops.
  std::shared_ptr<Activity> parent_;
  std::chrono::steady_clock::time_point start_steady_;
  std::chrono::system_clock::time_point start_time_;
  std::chrono::nanoseconds duration_{0};
  std::atomic<bool> stopped_{false};
  bool in_last_stop_callback_ = false;
  ActivityStatusCode status_ = ActivityStatusCode::kUnset;
  std::string status_description_;
  std::vector<StoredTag> tags_;
};

// Owns a started activity for a scope and stops it on destruction. Empty when nobody listened:
// test it before use (`if (activity) activity->SetTag(...)`).
class ActivityHandle {
 public:
  ActivityHandle() noexcept = default;
  explicit ActivityHandle(std::shared_ptr<Activity> activity) noexcept
      : activity_(std::move(activity)) {}
  ActivityHandle(ActivityHandle&&) noexcept = default;
  ActivityHandle& operator=(ActivityHandle&& other) noexcept {
    if (this != &other) {
      Stop();
      activity_ = std::move(other.activity_);
    }
    return *this;
  }
  ActivityHandle(const ActivityHandle&) = delete;
  ActivityHandle& operator=(const ActivityHandle&) = delete;
  ~ActivityHandle() { Stop(); }

  explicit operator bool() const noexcept { return activity_ != nullptr; }
  Activity* operator->() const noexcept { return activity_.get(); }
  Activity& operator*() const noexcept { return *activity_; }
  Activity* Get() const noexcept { return activity_.get(); }

  // Stops the activity now and empties the handle.
  void Stop() {
    if (activity_) {
      activity_->Stop();
      activity_.reset();
    }
  }

 private:
  std::shared_ptr<Activity> activity_;
};

// Makes an activity this thread's current one (or none, for null) for a scope and puts back the
// one that was current before when the scope ends. Coroutines suspend and other work runs on the
// thread meanwhile, so an activity that lives across suspensions is made current only for the
// stretches of its operation that run without suspending:
//
//   { ActivityScope scope(context.RequestActivity()); step.Run(context); }
//
// Scopes nest; end them in reverse order on the thread that began them.
class ActivityScope {
 public:
  explicit ActivityScope(Activity* activity);
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;
  ~ActivityScope();

 private:
  std::shared_ptr<Activity> previous_;
};

}  // namespace tallwick::platform::telemetry
