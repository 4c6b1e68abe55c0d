#pragma once

// Subscribes to activity sources by their names and sees every activity they start and stop.
// An exporter builds its span pipeline on one.

#include <functional>
#include <span>
#include <string_view>

#include "platform/telemetry/activity.h"
#include "platform/telemetry/activity_context.h"
#include "platform/telemetry/tag.h"

namespace tallwick::platform::telemetry {

class ActivitySource;

namespace detail {
struct ActivityListenerSet;
}

enum class ActivitySamplingResult {
  kNone,                // no activity
  kPropagationData,     // an activity that only carries ids
  kAllData,             // an activity with all data, not marked as recorded
  kAllDataAndRecorded,  // an activity with all data, marked as recorded (sampled)
};

// What a sampler sees before an activity exists.
struct ActivityCreationOptions {
  const ActivitySource& source;
  std::string_view name;
  ActivityKind kind;
  // The parent: given explicitly, or the thread's current activity; invalid for a root.
  const ActivityContext& parent;
  std::span<const Tag> tags;
};

struct ActivityListenerCallbacks {
  // Required: whether to listen to a source (called once per source, under the registry lock).
  std::function<bool(const ActivitySource&)> should_listen_to;
  // Optional: decides per activity; without it every activity is kept and recorded. With several
  // listeners the most demanding answer wins.
  std::function<ActivitySamplingResult(const ActivityCreationOptions&)> sample;
  // Optional, called on the thread that starts or stops the activity.
  std::function<void(Activity&)> on_started;
  std::function<void(Activity&)> on_stopped;
};

// The callbacks run concurrently from any thread; they must not start or dispose listeners.
class ActivityListener {
 public:
  explicit ActivityListener(ActivityListenerCallbacks callbacks);
  ActivityListener(const ActivityListener&) = delete;
  ActivityListener& operator=(const ActivityListener&) = delete;
  ~ActivityListener();

  // Begins listening to the matching sources that exist and to those created later.
  void Start();
  // Stops listening. Once it returns, no callback of this listener is running or will run.
  void Dispose();

 private:
  friend class ActivitySource;
  friend class Activity;
  friend class ActivityRegistry;
  friend struct detail::ActivityListenerSet;

  ActivitySamplingResult Sample(const ActivityCreationOptions& options) const {
    return callbacks_.sample ? callbacks_.sample(options)
                             : ActivitySamplingResult::kAllDataAndRecorded;
  }

  ActivityListenerCallbacks callbacks_;
  bool started_ = false;
  bool disposed_ = false;
};

}  // namespace tallwick::platform::telemetry
