#pragma once

// Aggregates the instruments of the named meters (lock-free, see InMemoryMetricCollector) and
// exports them periodically with cumulative temporality: every point covers the time from the
// provider's start to the collection. A meter may also have observable instruments, observed at
// each collection (process metrics read their values then). Every export lists the metrics meter
// by meter in the order the meters were given.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/telemetry/export_data.h"
#include "platform/telemetry/exporter.h"
#include "platform/telemetry/in_memory_metric_collector.h"
#include "platform/telemetry/observable_instrument.h"
#include "platform/telemetry/sdk/environment_settings.h"

namespace tallwick::platform::telemetry::sdk {

class ExportLoop;

// A meter whose metrics a provider collects.
struct CollectedMeter {
  // The meter's exact name.
  std::string name;
  // Observed at each collection and exported after the meter's recorded instruments, in this
  // order.
  std::vector<ObservableInstrumentDefinition> observable_instruments;
};

struct MeterProviderOptions {
  Resource resource;
  // The meters collected, and the order of their metrics in every export: meter by meter as
  // listed, each with its recorded instruments in the order they were made (those without a point
  // yet left out), then its observable instruments.
  std::vector<CollectedMeter> meters;
  // The OpenTelemetry defaults; the interval from OTEL_METRIC_EXPORT_INTERVAL when set.
  std::chrono::milliseconds export_interval = MetricExportIntervalFromEnvironment();
  std::chrono::milliseconds export_timeout{30000};
  std::vector<double> histogram_bounds = InMemoryMetricCollectorOptions{}.histogram_bounds;
  std::size_t max_series_per_instrument =
      InMemoryMetricCollectorOptions{}.max_series_per_instrument;
};

class MeterProvider {
 public:
  // Starts listening and the periodic export at once.
  MeterProvider(MeterProviderOptions options, std::unique_ptr<MetricExporter> exporter);
  MeterProvider(const MeterProvider&) = delete;
  MeterProvider& operator=(const MeterProvider&) = delete;
  // Shuts down (bounded by the export time-out) when that has not been done.
  ~MeterProvider();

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
  const std::vector<CollectedMeter> meters_;
  InMemoryMetricCollector collector_;
  std::mutex shutdown_mutex_;
  bool exporter_shut_down_ = false;
  // Last: its thread goes first, while what an export refers to still exists.
  std::unique_ptr<ExportLoop> loop_;
};

}  // namespace tallwick::platform::telemetry::sdk
