#pragma once

// A MeterListener that aggregates in memory: the sum per counter and tag set, and count, sum,
// min, max and bucket counts per histogram and tag set. Recording into it takes no lock. Meant
// for tests and as the aggregation step in front of an exporter.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/telemetry/instrument.h"
#include "platform/telemetry/meter_listener.h"
#include "platform/telemetry/tag.h"

namespace tallwick::platform::telemetry {

struct HistogramPoint {
  std::uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  std::vector<double> bounds;
  // bounds.size() + 1 entries; see MetricSeriesTable::BucketOf.
  std::vector<std::uint64_t> bucket_counts;
};

struct MetricPoint {
  // In ascending key order.
  std::vector<StoredTag> tags;
  // The counter's sum, or the histogram's distribution.
  std::variant<std::int64_t, double, HistogramPoint> value;
};

struct MetricData {
  std::string meter_name;
  std::string name;
  std::string unit;
  std::string description;
  InstrumentKind kind;
  MeasurementType type;
  // Ordered by tags.
  std::vector<MetricPoint> points;
};

struct InMemoryMetricCollectorOptions {
  // The meters whose instruments are collected.
  std::vector<std::string> meter_names;
  // Histogram bucket bounds, ascending, for histograms that advise none of their own.
  std::vector<double> histogram_bounds = {0,   5,   10,   25,   50,   75,   100,  250,
                                          500, 750, 1000, 2500, 5000, 7500, 10000};
  std::size_t max_series_per_instrument = 1000;
};

class InMemoryMetricCollector {
 public:
  // Starts listening at once.
  explicit InMemoryMetricCollector(InMemoryMetricCollectorOptions options);
  InMemoryMetricCollector(const InMemoryMetricCollector&) = delete;
  InMemoryMetricCollector& operator=(const InMemoryMetricCollector&) = delete;
  ~InMemoryMetricCollector();

  // Everything aggregated so far, per instrument in publication order.
  std::vector<MetricData> Collect() const;
  // The point of the named instrument whose tags are exactly `tags` (in any order).
  std::optional<MetricPoint> Find(std::string_view instrument,
                                  std::initializer_list<Tag> tags = {}) const;

  // Stops listening; the aggregates stay readable.
  void Stop();

 private:
  struct Aggregate;

  void OnPublished(const Instrument& instrument, MeterListener& listener);

  InMemoryMetricCollectorOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Aggregate>> aggregates_;
  // Last: stops before the aggregates it writes to go away.
  MeterListener listener_;
};

}  // namespace tallwick::platform::telemetry
