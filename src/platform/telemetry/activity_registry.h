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
  explicit ActivityListenerSet(std::vector<const ActivityListener*> listening);

  std::vector<const ActivityListener*> listeners;
  // Whether a listener decides per activity; without one, every activity is kept and recorded
  // and nobody needs to be asked.
  bool samples;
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
