#pragma once

// A named group of instruments. Listeners pick instruments by their meter's name.

#include <memory>
#include <string>
#include <vector>

#include "platform/telemetry/instrument.h"

namespace tallwick::platform::telemetry {

// Creating instruments is safe from any thread. A meter owns its instruments; destroying it
// ends their measurements (listeners get measurements_completed).
class Meter {
 public:
  explicit Meter(std::string name, std::string version = {});
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  ~Meter();

  const std::string& Name() const noexcept { return name_; }
  const std::string& Version() const noexcept { return version_; }

  template <MeasurementValue T>
  Counter<T>& CreateCounter(std::string name, std::string unit = {}, std::string description = {}) {
    auto counter = std::make_unique<Counter<T>>(InstrumentKey{}, *this, std::move(name),
                                                std::move(unit), std::move(description));
    Counter<T>& result = *counter;
    Publish(std::move(counter));
    return result;
  }

  // `bucket_boundaries`: the explicit bucket boundaries the histogram advises (ascending), which
  // an aggregation uses instead of its own (the HTTP conventions advise theirs for durations).
  template <MeasurementValue T>
  Histogram<T>& CreateHistogram(std::string name, std::string unit = {},
                                std::string description = {},
                                std::vector<double> bucket_boundaries = {}) {
    auto histogram =
        std::make_unique<Histogram<T>>(InstrumentKey{}, *this, std::move(name), std::move(unit),
                                       std::move(description), std::move(bucket_boundaries));
    Histogram<T>& result = *histogram;
    Publish(std::move(histogram));
    return result;
  }

 private:
  friend class MeterRegistry;
  void Publish(std::unique_ptr<Instrument> instrument);

  std::string name_;
  std::string version_;
  // Guarded by the registry lock.
  std::vector<std::unique_ptr<Instrument>> instruments_;
};

}  // namespace tallwick::platform::telemetry
