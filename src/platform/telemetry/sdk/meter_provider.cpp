/*
 * Collects recorded and observed metrics of the listed meters and exports them on an ExportLoop.
 * The loop calls CollectAndExport every interval, and on a flush or shut-down. Each collection
 * builds a fresh batch, shares it with the export call and awaits the loop's bounded Export.
 * Shut-down stops the collector, runs the loop's last cycle, then shuts the exporter down once.
 */
#include "platform/telemetry/sdk/meter_provider.h"

#include <iterator>
#include <span>

#include "platform/telemetry/sdk/export_loop.h"

namespace tallwick::platform::telemetry::sdk {

namespace {

// The collector is given only the meter names; the provider keeps the observable instruments to
// itself.
std::vector<std::string> MeterNames(const std::vector<CollectedMeter>& meters) {
  std::vector<std::string> names;
  names.reserve(meters.size());
  for (const CollectedMeter& meter : meters)
    names.push_back(meter.name);
  return names;
}

InMemoryMetricCollectorOptions CollectorOptions(const MeterProviderOptions& options) {
  return InMemoryMetricCollectorOptions{
      .meter_names = MeterNames(options.meters),
      .histogram_bounds = options.histogram_bounds,
      .max_series_per_instrument = options.max_series_per_instrument,
  };
}

}  // namespace

// Ready always returns false, so a cycle runs only on the interval, a flush or shut-down. The
// everything flag is ignored because each collection takes all there is.
MeterProvider::MeterProvider(MeterProviderOptions options, std::unique_ptr<MetricExporter> exporter)
    : exporter_(std::move(exporter)),
      resource_(std::move(options.resource)),
      export_timeout_(options.export_timeout),
      start_time_unix_nano_(ToUnixNanos(std::chrono::system_clock::now())),
      meters_(options.meters),
      collector_(CollectorOptions(options)),
      loop_(std::make_unique<ExportLoop>(
          "otel-metrics", options.export_interval, [this](bool) { return CollectAndExport(); },
          [] { return false; })) {}

MeterProvider::~MeterProvider() {
  Shutdown(export_timeout_);
}

bool MeterProvider::ForceFlush(std::chrono::milliseconds timeout) {
  return loop_->Flush(timeout);
}

// The mutex makes concurrent calls take turns. Once the flag is set, every later call returns
// false without touching the loop or exporter again.
bool MeterProvider::Shutdown(std::chrono::milliseconds timeout) {
  std::lock_guard lock(shutdown_mutex_);
  if (exporter_shut_down_) return false;
  // The collector is stopped before the loop's last cycle runs its final collection.
  collector_.Stop();
  const bool ok = loop_->Shutdown(timeout);
  exporter_->Shutdown();
  exporter_shut_down_ = true;
  return ok;
}

std::vector<MetricExportData> MeterProvider::Collect() {
  const std::uint64_t now = ToUnixNanos(std::chrono::system_clock::now());
  std::vector<MetricData> recorded = collector_.Collect();
  std::vector<MetricExportData> metrics;
  // The outer loop over meters fixes the export order: each meter's recorded metrics, then its
  // observed ones, in the order the meters were given.
  for (const CollectedMeter& meter : meters_) {
    for (MetricData& data : recorded) {
      if (data.meter_name != meter.name || data.points.empty()) continue;
      InstrumentationScope scope{data.meter_name, {}};
      metrics.push_back(
          MetricExportData{std::move(scope), std::move(data), start_time_unix_nano_, now});
      // Example: with meters listed as "a", "a", the first pass takes a's recorded data and blanks
      // its name, so the second pass finds no match.
      data.meter_name.clear();  // taken; a meter listed twice is collected once
    }
    std::vector<MetricExportData> observed =
        ObserveInstruments(meter.name, meter.observable_instruments, start_time_unix_nano_, now);
    metrics.insert(metrics.end(), std::make_move_iterator(observed.begin()),
                   std::make_move_iterator(observed.end()));
  }
  return metrics;
}

boost::asio::awaitable<bool> MeterProvider::CollectAndExport() {
  // The shared_ptr is captured by the call, so the batch outlives an export that the loop
  // abandons.
  auto batch = std::make_shared<std::vector<MetricExportData>>(Collect());
  // An empty collection exports nothing and counts as success.
  if (batch->empty()) co_return true;
  MetricExporter* target = exporter_.get();
  const Resource* described = &resource_;
  // Built before the co_await: g++ 12 destroys temporaries that share its full-expression twice.
  ExportLoop::ExportCall call = [target, described, batch](async::CancellationToken cancel) {
    return target->ExportAsync(*described, std::span<const MetricExportData>(*batch),
                               std::move(cancel));
  };
  auto exporting = loop_->Export(std::move(call), export_timeout_);
  const bool exported = co_await std::move(exporting);
  co_return exported;
}

}  // namespace tallwick::platform::telemetry::sdk
