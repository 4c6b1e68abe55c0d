#include "platform/telemetry/sdk/meter_provider.h"

#include <span>

#include "platform/telemetry/sdk/export_loop.h"

namespace tallwick::platform::telemetry::sdk {

namespace {

InMemoryMetricCollectorOptions CollectorOptions(const MeterProviderOptions& options) {
  return InMemoryMetricCollectorOptions{
      .meter_names = options.meter_names,
      .histogram_bounds = options.histogram_bounds,
      .max_series_per_instrument = options.max_series_per_instrument,
  };
}

}  // namespace

MeterProvider::MeterProvider(MeterProviderOptions options, std::unique_ptr<MetricExporter> exporter)
    : exporter_(std::move(exporter)),
      resource_(std::move(options.resource)),
      export_timeout_(options.export_timeout),
      start_time_unix_nano_(ToUnixNanos(std::chrono::system_clock::now())),
      collector_(CollectorOptions(options)),
      loop_(std::make_unique<ExportLoop>(
          "otel-metrics", options.export_interval, [this](bool) { return CollectAndExport(); },
          [] { return false; })) {}

MeterProvider::~MeterProvider() {
  Shutdown(export_timeout_);
}

void MeterProvider::AddObservableCallback(ObservableMetricsCallback callback) {
  std::lock_guard lock(callbacks_mutex_);
  callbacks_.push_back(std::move(callback));
}

bool MeterProvider::ForceFlush(std::chrono::milliseconds timeout) {
  return loop_->Flush(timeout);
}

bool MeterProvider::Shutdown(std::chrono::milliseconds timeout) {
  std::lock_guard lock(shutdown_mutex_);
  if (exporter_shut_down_) return false;
  collector_.Stop();
  const bool ok = loop_->Shutdown(timeout);
  exporter_->Shutdown();
  exporter_shut_down_ = true;
  return ok;
}

std::vector<MetricExportData> MeterProvider::Collect() {
  const MetricCollectionTimes times{start_time_unix_nano_,
                                    ToUnixNanos(std::chrono::system_clock::now())};
  std::vector<MetricExportData> metrics;
  for (MetricData& data : collector_.Collect()) {
    if (data.points.empty()) continue;
    InstrumentationScope scope{data.meter_name, {}};
    metrics.push_back(MetricExportData{std::move(scope), std::move(data),
                                       times.start_time_unix_nano, times.time_unix_nano});
  }
  std::vector<ObservableMetricsCallback> callbacks;
  {
    std::lock_guard lock(callbacks_mutex_);
    callbacks = callbacks_;
  }
  for (const ObservableMetricsCallback& callback : callbacks) {
    // A failing callback loses its own points only.
    try {
      callback(times, metrics);
    } catch (...) {
    }
  }
  return metrics;
}

boost::asio::awaitable<bool> MeterProvider::CollectAndExport() {
  auto batch = std::make_shared<std::vector<MetricExportData>>(Collect());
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
