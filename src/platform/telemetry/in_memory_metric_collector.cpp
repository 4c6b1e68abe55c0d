/*
 * Aggregates in memory the measurements of instruments whose meter is named in the options. The
 * constructor starts a meter listener; each matching published instrument gets an Aggregate whose
 * address is handed to the listener as state, which on_int64 and on_double cast back to record
 * into its per-tag series table. Collect turns every aggregate into MetricData, and Find reads one
 * point by instrument name and tags. mutex_ guards the aggregate list; unique_ptr keeps each
 * address fixed as it grows.
 */
#include "platform/telemetry/in_memory_metric_collector.h"

#include <algorithm>

#include "platform/telemetry/meter.h"
#include "platform/telemetry/metric_series.h"

namespace tallwick::platform::telemetry {

struct InMemoryMetricCollector::Aggregate {
  // Names and unit are copied so collected data does not depend on the instrument.
  Aggregate(const Instrument& instrument, const InMemoryMetricCollectorOptions& options)
      : meter_name(instrument.GetMeter().Name()),
        name(instrument.Name()),
        unit(instrument.Unit()),
        description(instrument.Description()),
        kind(instrument.Kind()),
        type(instrument.Type()),
        table(options.max_series_per_instrument, BoundsFor(instrument, options)) {}

  static std::vector<double> BoundsFor(const Instrument& instrument,
                                       const InMemoryMetricCollectorOptions& options) {
    if (instrument.Kind() != InstrumentKind::kHistogram) return {};
    // The instrument's advice wins over the collector's defaults.
    return instrument.BucketBoundaries().empty() ? options.histogram_bounds
                                                 : instrument.BucketBoundaries();
  }

  template <typename T>
  void Record(T value, std::span<const Tag> tags) {
    MetricSeries& series = table.Get(tags);
    // Kind is checked at run time, value type at compile time: a histogram takes either type as a
    // double, while other kinds add to the sum of the value's type.
    if (kind == InstrumentKind::kHistogram) {
      const auto real = static_cast<double>(value);
      series.RecordHistogram(real, table.BucketOf(real));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      series.AddInt64(value);
    } else {
      series.AddDouble(value);
    }
  }

  MetricPoint Point(const MetricSeries& series) const {
    MetricPoint point{series.Tags(), {}};
    // Non-histograms report the sum kept for the instrument's measurement type.
    if (kind == InstrumentKind::kHistogram) {
      point.value = HistogramPoint{series.Count(), series.DoubleSum(), series.Min(),
                                   series.Max(),   table.Bounds(),     series.BucketCounts()};
    } else if (type == MeasurementType::kInt64) {
      point.value = series.Int64Sum();
    } else {
      point.value = series.DoubleSum();
    }
    return point;
  }

  MetricData Data() const {
    MetricData data{meter_name, name, unit, description, kind, type, {}};
    std::vector<const MetricSeries*> series = table.Series();
    // Series are sorted by tag list, key then value, for a stable order: [a=1] before [a=1,b=2]
    // before [a=2] before [b=0].
    std::sort(series.begin(), series.end(), [](const MetricSeries* a, const MetricSeries* b) {
      return std::lexicographical_compare(
          a->Tags().begin(), a->Tags().end(), b->Tags().begin(), b->Tags().end(),
          [](const StoredTag& x, const StoredTag& y) {
            return x.key != y.key ? x.key < y.key : x.value < y.value;
          });
    });
    data.points.reserve(series.size());
    for (const MetricSeries* one : series)
      data.points.push_back(Point(*one));
    return data;
  }

  std::string meter_name;
  std::string name;
  std::string unit;
  std::string description;
  InstrumentKind kind;
  MeasurementType type;
  MetricSeriesTable table;
};

InMemoryMetricCollector::InMemoryMetricCollector(InMemoryMetricCollectorOptions options)
    : options_(std::move(options)),
      listener_(MeterListenerCallbacks{
          .instrument_published =
              [this](const Instrument& instrument, MeterListener& listener) {
                OnPublished(instrument, listener);
              },
          .measurements_completed = nullptr,
          .on_int64 = [](const Instrument&, std::int64_t value, std::span<const Tag> tags,
                         void* state) { static_cast<Aggregate*>(state)->Record(value, tags); },
          .on_double = [](const Instrument&, double value, std::span<const Tag> tags,
                          void* state) { static_cast<Aggregate*>(state)->Record(value, tags); },
      }) {
  // Start runs in the body so every member exists before a listener callback can use it.
  listener_.Start();
}

InMemoryMetricCollector::~InMemoryMetricCollector() {
  // Disposing here stops the listener before the aggregates its callbacks point at are destroyed.
  listener_.Dispose();
}

void InMemoryMetricCollector::Stop() {
  listener_.Dispose();
}

void InMemoryMetricCollector::OnPublished(const Instrument& instrument, MeterListener& listener) {
  const auto& names = options_.meter_names;
  // Instruments of unnamed meters get no aggregate and no measurement events.
  if (std::find(names.begin(), names.end(), instrument.GetMeter().Name()) == names.end()) return;
  Aggregate* aggregate = nullptr;
  {
    std::lock_guard lock(mutex_);
    aggregates_.push_back(std::make_unique<Aggregate>(instrument, options_));
    aggregate = aggregates_.back().get();
  }
  listener.EnableMeasurementEvents(instrument, aggregate);
}

std::vector<MetricData> InMemoryMetricCollector::Collect() const {
  std::lock_guard lock(mutex_);
  std::vector<MetricData> all;
  all.reserve(aggregates_.size());
  // An aggregate without series still yields MetricData, with no points.
  for (const auto& aggregate : aggregates_)
    all.push_back(aggregate->Data());
  return all;
}

std::optional<MetricPoint> InMemoryMetricCollector::Find(std::string_view instrument,
                                                         std::initializer_list<Tag> tags) const {
  std::vector<StoredTag> wanted;
  for (const Tag& tag : tags)
    wanted.push_back(StoredTag::From(tag));
  // Sorted by key because the vector comparison below checks tags in order.
  std::sort(wanted.begin(), wanted.end(),
            [](const StoredTag& a, const StoredTag& b) { return a.key < b.key; });
  std::lock_guard lock(mutex_);
  for (const auto& aggregate : aggregates_) {
    // The first aggregate with this name wins, whatever its meter.
    if (aggregate->name != instrument) continue;
    for (const MetricSeries* series : aggregate->table.Series()) {
      if (series->Tags() == wanted) return aggregate->Point(*series);
    }
  }
  return std::nullopt;
}

}  // namespace tallwick::platform::telemetry
