#pragma once

// Meters, their instruments, and the listeners that receive their measurements. Internal to the
// telemetry library.

#include <memory>
#include <mutex>
#include <vector>

namespace tallwick::platform::telemetry {

class Instrument;
class Meter;
class MeterListener;

namespace detail {

struct MeasurementSubscriber {
  MeterListener* listener;
  void* state;
};

// Immutable once published on an instrument.
struct MeasurementSubscribers {
  std::vector<MeasurementSubscriber> entries;
};

// A measurements_completed call owed once the readers have moved on.
struct MeasurementCompletion {
  MeterListener* listener;
  const Instrument* instrument;
  void* state;
};

}  // namespace detail

class MeterRegistry {
 public:
  static MeterRegistry& Instance();

  void AddMeter(Meter& meter);
  void RemoveMeter(Meter& meter);
  void PublishInstrument(Meter& meter, std::unique_ptr<Instrument> instrument);
  void StartListener(MeterListener& listener);
  void Enable(MeterListener& listener, const Instrument& instrument, void* state);
  void Disable(MeterListener& listener, const Instrument& instrument);
  void RemoveListener(MeterListener& listener);

 private:
  MeterRegistry();
  // Publishes `entries` on the instrument; the replaced set goes to `retired`.
  static void Replace(const Instrument& instrument,
                      std::vector<detail::MeasurementSubscriber> entries,
                      std::vector<std::unique_ptr<const detail::MeasurementSubscribers>>& retired);
  static std::vector<detail::MeasurementSubscriber> Entries(const Instrument& instrument);
  static void Complete(const std::vector<detail::MeasurementCompletion>& completions);

  // Recursive: instrument_published calls back into Enable.
  std::recursive_mutex mutex_;
  std::vector<Meter*> meters_;
  std::vector<MeterListener*> listeners_;
};

}  // namespace tallwick::platform::telemetry
