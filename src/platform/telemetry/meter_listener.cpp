/*
 * Handles a listener's lifetime in the registry. Start registers it once, and Dispose unregisters
 * it once. Start after Dispose throws, and a second Start does nothing. Enable and disable calls
 * go straight to the registry.
 */
#include "platform/telemetry/meter_listener.h"

#include "platform/core/errors.h"
#include "platform/telemetry/meter_registry.h"

namespace tallwick::platform::telemetry {

MeterListener::MeterListener(MeterListenerCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

// The registry never keeps a pointer to a destroyed listener.
MeterListener::~MeterListener() {
  Dispose();
}

void MeterListener::Start() {
  if (disposed_) throw InvalidOperationError("The meter listener was disposed.");
  if (started_) return;
  started_ = true;
  MeterRegistry::Instance().StartListener(*this);
}

void MeterListener::EnableMeasurementEvents(const Instrument& instrument, void* state) {
  MeterRegistry::Instance().Enable(*this, instrument, state);
}

void MeterListener::DisableMeasurementEvents(const Instrument& instrument) {
  MeterRegistry::Instance().Disable(*this, instrument);
}

void MeterListener::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  // A listener that was never started was never added, so there is nothing to remove.
  if (started_) MeterRegistry::Instance().RemoveListener(*this);
}

}  // namespace tallwick::platform::telemetry
