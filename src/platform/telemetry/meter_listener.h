#pragma once

// Receives the measurements of the instruments it enables. An exporter, or the in-memory
// collector, is built on one.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/telemetry/instrument.h"
#include "platform/telemetry/tag.h"

namespace tallwick::platform::telemetry {

class MeterListener;

struct MeterListenerCallbacks {
  // Called for every instrument that exists when the listener starts and for every one created
  // later; calls listener.EnableMeasurementEvents(instrument, state) for those it wants.
  std::function<void(const Instrument&, MeterListener&)> instrument_published;
  // Called when an enabled instrument stops reporting to this listener (disabled, listener
  // disposed, meter destroyed), with the state given when it was enabled.
  std::function<void(const Instrument&, void* state)> measurements_completed;
  // Called on the recording thread, concurrently; the tags are valid for the call only.
  std::function<void(const Instrument&, std::int64_t, std::span<const Tag>, void* state)> on_int64;
  std::function<void(const Instrument&, double, std::span<const Tag>, void* state)> on_double;
};

// Measurement callbacks must not start or dispose listeners nor create instruments.
class MeterListener {
 public:
  explicit MeterListener(MeterListenerCallbacks callbacks);
  MeterListener(const MeterListener&) = delete;
  MeterListener& operator=(const MeterListener&) = delete;
  ~MeterListener();

  void Start();
  // `state` comes back with each measurement of `instrument`; enabling again replaces it.
  void EnableMeasurementEvents(const Instrument& instrument, void* state = nullptr);
  void DisableMeasurementEvents(const Instrument& instrument);
  // Stops listening. Once it returns, no measurement callback of this listener is running or
  // will run.
  void Dispose();

 private:
  friend class Instrument;
  friend class MeterRegistry;

  MeterListenerCallbacks callbacks_;
  bool started_ = false;
  bool disposed_ = false;
  // Guarded by the registry lock.
  std::vector<const Instrument*> enabled_;
};

}  // namespace tallwick::platform::telemetry
