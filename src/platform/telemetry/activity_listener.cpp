/*
 * Registers one listener with the process-wide activity registry; Start registers at most once,
 * and Dispose, also run by the destructor, unregisters only a started listener.
 */
#include "platform/telemetry/activity_listener.h"

#include "platform/core/errors.h"
#include "platform/telemetry/activity_registry.h"

namespace tallwick::platform::telemetry {

ActivityListener::ActivityListener(ActivityListenerCallbacks callbacks)
    : callbacks_(std::move(callbacks)) {
  // The registry calls should_listen_to unchecked, so it must be set.
  if (!callbacks_.should_listen_to) throw ArgumentError("should_listen_to");
}

ActivityListener::~ActivityListener() {
  Dispose();
}

void ActivityListener::Start() {
  if (disposed_) throw InvalidOperationError("The activity listener was disposed.");
  if (started_) return;
  started_ = true;
  ActivityRegistry::Instance().StartListener(*this);
}

void ActivityListener::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (started_) ActivityRegistry::Instance().RemoveListener(*this);
}

}  // namespace tallwick::platform::telemetry
