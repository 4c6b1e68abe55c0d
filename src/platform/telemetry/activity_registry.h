#pragma once

// Which listeners listen to which activity sources. Internal to the telemetry library.

#include <mutex>
#include <vector>

namespace tallwick::platform::telemetry {

class ActivityListener;
class ActivitySource;

namespace detail {

// Immutable once published on a source.
struct ActivityListenerSet {
  std::vector<const ActivityListener*> listeners;
};

}  // namespace detail

class ActivityRegistry {
 public:
  static ActivityRegistry& Instance();

  void AddSource(const ActivitySource& source);
  void RemoveSource(const ActivitySource& source);
  void StartListener(ActivityListener& listener);
  void RemoveListener(ActivityListener& listener);

 private:
  ActivityRegistry();

  // Recursive: a should_listen_to callback may create a source.
  std::recursive_mutex mutex_;
  std::vector<const ActivitySource*> sources_;
  std::vector<const ActivityListener*> listeners_;
};

}  // namespace tallwick::platform::telemetry
