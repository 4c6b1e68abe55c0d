#pragma once

// Aggregates the instruments of the named meters (lock-free, see InMemoryMetricCollector) and
// exports them periodically with cumulative temporality: every point covers the time from the
// provider's start to the collection. Observable callbacks add points of their own at each
// collection (process metrics read their values then).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/telemetry/export_data.h"
#include "platform/telemetry/exporter.h"
#include "platform/telemetry/in_memory_metric_collector.h"
#include "platform/telemetry/sdk/environment_settings.h"

namespace tallwick::platform::telemetry::sdk {

class ExportLoop;

struct MeterProviderOptions {
  Resource resource;
  // The meters whose instruments are collected, by exact name.
  std::vector<std::string> meter_names;
  // The OpenTelemetry defaults; the interval from OTEL_METRIC_EXPORT_INTERVAL when set.
  std::chrono::milliseconds export_interval = MetricExportIntervalFromEnvironment();
  std::chrono::milliseconds export_timeout{30000};
  std::vector<double> histogram_bounds = InMemoryMetricCollectorOptions{}.histogram_bounds;
  std::size_t max_series_per_instrument =
      InMemoryMetricCollectorOptions{}.max_series_per_instrument;
};

// The times of one collection, in nanoseconds since the Unix epoch.
struct MetricCollectionTimes {
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t time_unix_nano = 0;
};

// Called on the export thread at each collection; appends its metrics (with the given times).
using ObservableMetricsCallback =
    std::function<void(const MetricCollectionTimes& times, std::vector<MetricExportData>& out)>;

class MeterProvider {
 public:
  // Starts listening and the periodic export at once.
  MeterProvider(MeterProviderOptions options, std::unique_ptr<MetricExporter> exporter);
  MeterProvider(const MeterProvider&) = delete;
  MeterProvider& operator=(const MeterProvider&) = delete;
  // Shuts down (bounded by the export time-out) when that has not been done.
  ~MeterProvider();

  // Any thread. A callback must not add callbacks.
  void AddObservableCallback(ObservableMetricsCallback callback);

  // Collects and exports now; false when that failed or took longer than `timeout`.
  bool ForceFlush(std::chrono::milliseconds timeout);
  // Stops listening, collects and exports once more within `timeout`, then shuts the exporter
  // down. Any thread; later calls return false.
  bool Shutdown(std::chrono::milliseconds timeout);

 private:
  boost::asio::awaitable<bool> CollectAndExport();
  std::vector<MetricExportData> Collect();

  const std::unique_ptr<MetricExporter> exporter_;
  const Resource resource_;
  const std::chrono::milliseconds export_timeout_;
  const std::uint64_t start_time_unix_nano_;
  std::mutex callbacks_mutex_;
  std::vector<ObservableMetricsCallback> callbacks_;
  InMemoryMetricCollector collector_;
  std::mutex shutdown_mutex_;
  bool exporter_shut_down_ = false;
  // Last: its thread goes first, while what an export refers to still exists.
  std::unique_ptr<ExportLoop> loop_;
};

}  // namespace tallwick::platform::telemetry::sdk
