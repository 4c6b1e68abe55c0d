#pragma once

// Metric instruments. Recording while nobody listens costs one relaxed atomic load; with
// listeners it takes no lock (see read_copy_update.h) and calls each listener's callback.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "platform/telemetry/tag.h"

namespace tallwick::platform::telemetry {

class Meter;
class MeterRegistry;

namespace detail {
struct MeasurementSubscribers;
}

// kUpDownCounter: a sum that may fall as well as rise (memory in use, threads); only observable
// definitions (process metrics) report one.
enum class InstrumentKind { kCounter, kHistogram, kUpDownCounter };
enum class MeasurementType { kInt64, kDouble };

template <typename T>
concept MeasurementValue = std::same_as<T, std::int64_t> || std::same_as<T, double>;

// Only a Meter makes instruments.
class InstrumentKey {
  friend class Meter;
  InstrumentKey() = default;
};

// Safe to use from any thread. Instruments live as long as their meter.
class Instrument {
 public:
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;
  virtual ~Instrument();

  const Meter& GetMeter() const noexcept { return meter_; }
  const std::string& Name() const noexcept { return name_; }
  const std::string& Unit() const noexcept { return unit_; }
  const std::string& Description() const noexcept { return description_; }
  InstrumentKind Kind() const noexcept { return kind_; }
  MeasurementType Type() const noexcept { return type_; }
  // A histogram's advised explicit bucket boundaries, ascending; empty when it advises none and
  // the aggregation's own apply.
  const std::vector<double>& BucketBoundaries() const noexcept { return bucket_boundaries_; }

  // Whether some listener receives this instrument's measurements: callers may skip building
  // costly tags when not.
  bool Enabled() const noexcept { return subscribers_.load(std::memory_order_relaxed) != nullptr; }

 protected:
  Instrument(const Meter& meter, std::string name, std::string unit, std::string description,
             InstrumentKind kind, MeasurementType type, std::vector<double> bucket_boundaries = {});

  template <MeasurementValue T>
  void Record(T value, std::span<const Tag> tags) const {
    if (Enabled()) [[unlikely]]
      Deliver(value, tags);
  }

 private:
  friend class MeterRegistry;

  void Deliver(std::int64_t value, std::span<const Tag> tags) const;
  void Deliver(double value, std::span<const Tag> tags) const;

  const Meter& meter_;
  std::string name_;
  std::string unit_;
  std::string description_;
  InstrumentKind kind_;
  MeasurementType type_;
  std::vector<double> bucket_boundaries_;
  // Replaced under the registry lock, read under detail::ReadSection; null without listeners.
  mutable std::atomic<const detail::MeasurementSubscribers*> subscribers_{nullptr};
};

template <MeasurementValue T>
constexpr MeasurementType MeasurementTypeOf() {
  return std::same_as<T, std::int64_t> ? MeasurementType::kInt64 : MeasurementType::kDouble;
}

// A monotonic sum: Add(1) per request, per reconcile.
template <MeasurementValue T>
class Counter final : public Instrument {
 public:
  Counter(InstrumentKey, const Meter& meter, std::string name, std::string unit,
          std::string description)
      : Instrument(meter, std::move(name), std::move(unit), std::move(description),
                   InstrumentKind::kCounter, MeasurementTypeOf<T>()) {}

  void Add(T delta) const { Record(delta, {}); }
  void Add(T delta, std::span<const Tag> tags) const { Record(delta, tags); }
  void Add(T delta, std::initializer_list<Tag> tags) const {
    Record(delta, std::span<const Tag>(tags.begin(), tags.size()));
  }
};

// A distribution of values: durations, sizes.
template <MeasurementValue T>
class Histogram final : public Instrument {
 public:
  Histogram(InstrumentKey, const Meter& meter, std::string name, std::string unit,
            std::string description, std::vector<double> bucket_boundaries = {})
      : Instrument(meter, std::move(name), std::move(unit), std::move(description),
                   InstrumentKind::kHistogram, MeasurementTypeOf<T>(),
                   std::move(bucket_boundaries)) {}

  void Record(T value) const { Instrument::Record(value, {}); }
  void Record(T value, std::span<const Tag> tags) const { Instrument::Record(value, tags); }
  void Record(T value, std::initializer_list<Tag> tags) const {
    Instrument::Record(value, std::span<const Tag>(tags.begin(), tags.size()));
  }
};

}  // namespace tallwick::platform::telemetry
