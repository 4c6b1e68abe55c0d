#pragma once

// The log-record processor of the worker's OTLP log export: records pass to a batching processor
// only while the forwarding toggle is on; while it is off a record costs one relaxed load and is
// dropped for good (never kept for later). The batching processor and its exporter are made on
// the first record that ends while forwarding is on, at most once in the life of the process, and
// stay when forwarding goes off again (they then receive nothing).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/telemetry/exporter.h"
#include "platform/telemetry/sdk/log_record_processor.h"
#include "worker/observability/telemetry_toggle.h"

namespace tallwick::worker::observability {

class GatedBatchLogProcessor final : public platform::telemetry::sdk::LogRecordProcessor {
 public:
  using ExporterFactory = std::function<std::unique_ptr<platform::telemetry::LogRecordExporter>()>;

  // The inner processor's settings: queue 2048 records, an export every 5000 ms (or
  // OTEL_BLRP_SCHEDULE_DELAY), 30000 ms per export, batches of 512.
  static platform::telemetry::sdk::BatchExportOptions InnerOptions();

  GatedBatchLogProcessor(ExporterFactory make_exporter, platform::telemetry::Resource resource,
                         const TelemetryToggle& toggle,
                         platform::telemetry::sdk::BatchExportOptions options = InnerOptions());
  ~GatedBatchLogProcessor() override;
  GatedBatchLogProcessor(const GatedBatchLogProcessor&) = delete;
  GatedBatchLogProcessor& operator=(const GatedBatchLogProcessor&) = delete;

  bool IsEnabled() const noexcept override { return toggle_.Enabled(); }
  void OnEnd(platform::telemetry::LogRecordData record) override;
  // Not passed on to the inner processor.
  bool ForceFlush(std::chrono::milliseconds timeout) override;
  bool Shutdown(std::chrono::milliseconds timeout) override;

  bool HasInner() const noexcept { return inner_.load(std::memory_order_acquire) != nullptr; }

 private:
  platform::telemetry::sdk::LogRecordProcessor& EnsureInner();

  const ExporterFactory make_exporter_;
  const platform::telemetry::Resource resource_;
  const TelemetryToggle& toggle_;
  const platform::telemetry::sdk::BatchExportOptions options_;
  std::mutex mutex_;
  std::unique_ptr<platform::telemetry::sdk::BatchLogRecordProcessor> owned_inner_;
  std::atomic<platform::telemetry::sdk::BatchLogRecordProcessor*> inner_{nullptr};
};

}  // namespace tallwick::worker::observability
