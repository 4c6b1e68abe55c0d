#pragma once

// A named producer of activities. Starting an activity while nobody listens costs one relaxed
// atomic load and returns an empty handle.

#include <atomic>
#include <span>
#include <string>
#include <string_view>

#include "platform/telemetry/activity.h"
#include "platform/telemetry/activity_context.h"
#include "platform/telemetry/tag.h"

namespace tallwick::platform::telemetry {

class ActivityListener;
class ActivityRegistry;

namespace detail {
struct ActivityListenerSet;
}

// Safe to use from any thread. A source must outlive the activities it started.
class ActivitySource {
 public:
  explicit ActivitySource(std::string name, std::string version = {});
  ActivitySource(const ActivitySource&) = delete;
  ActivitySource& operator=(const ActivitySource&) = delete;
  ~ActivitySource();

  const std::string& Name() const noexcept { return name_; }
  const std::string& Version() const noexcept { return version_; }
  bool HasListeners() const noexcept {
    return listeners_.load(std::memory_order_relaxed) != nullptr;
  }

  // Starts an activity whose parent is this thread's current activity (a root when there is
  // none), and makes it current.
  ActivityHandle StartActivity(std::string_view name,
                               ActivityKind kind = ActivityKind::kInternal) const {
    if (!HasListeners()) [[likely]]
      return {};
    return StartListened(name, kind, nullptr, {}, true);
  }
  // As above with an explicit parent (used when valid, for example one read from a traceparent
  // header) and tags known at start, which samplers can see.
  ActivityHandle StartActivity(std::string_view name, ActivityKind kind,
                               const ActivityContext& parent,
                               std::span<const Tag> tags = {}) const {
    if (!HasListeners()) [[likely]]
      return {};
    return StartListened(name, kind, &parent, tags, true);
  }
  // Starts an activity that is not made current: a child of `parent` when that is given and
  // valid, otherwise a root (the thread's current activity is not consulted). For operations that
  // live across suspensions, which make their activity current only where they run.
  ActivityHandle StartDetachedActivity(std::string_view name, ActivityKind kind,
                                       const ActivityContext* parent,
                                       std::span<const Tag> tags = {}) const {
    if (!HasListeners()) [[likely]]
      return {};
    return StartListened(name, kind, parent, tags, false);
  }

 private:
  friend class Activity;
  friend class ActivityRegistry;

  ActivityHandle StartListened(std::string_view name, ActivityKind kind,
                               const ActivityContext* parent, std::span<const Tag> tags,
                               bool make_current) const;

  std::string name_;
  std::string version_;
  // The listeners of this source; null when there are none. Replaced under the registry lock,
  // read under detail::ReadSection.
  mutable std::atomic<const detail::ActivityListenerSet*> listeners_{nullptr};
};

}  // namespace tallwick::platform::telemetry
