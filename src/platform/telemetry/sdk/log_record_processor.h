#pragma once

// What the OpenTelemetry log sink hands its records to, and the batching processor that exports
// them.

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/telemetry/export_data.h"
#include "platform/telemetry/exporter.h"
#include "platform/telemetry/sdk/batch_export_processor.h"
#include "platform/telemetry/sdk/environment_settings.h"

namespace tallwick::platform::telemetry::sdk {

class LogRecordProcessor {
 public:
  virtual ~LogRecordProcessor() = default;

  // Whether OnEnd would keep a record now; the sink asks first and skips the record's
  // conversion when not. Any thread; must be cheap (a relaxed load at most).
  virtual bool IsEnabled() const noexcept { return true; }
  // Called on the thread that wrote the record, for every record; must not block.
  virtual void OnEnd(LogRecordData record) = 0;
  // Exports what was handed over before the call; false when that failed or timed out.
  virtual bool ForceFlush(std::chrono::milliseconds timeout) = 0;
  // Exports what is pending within `timeout` and releases the exporter; later records are
  // ignored.
  virtual bool Shutdown(std::chrono::milliseconds timeout) = 0;
};

// Exports records in batches (the OpenTelemetry defaults: queue 2048, every 5000 ms or
// OTEL_BLRP_SCHEDULE_DELAY, 30000 ms per export, batches of 512), on a thread of its own.
class BatchLogRecordProcessor final : public LogRecordProcessor {
 public:
  BatchLogRecordProcessor(std::unique_ptr<LogRecordExporter> exporter, Resource resource,
                          BatchExportOptions options = LogBatchOptionsFromEnvironment())
      : batch_(std::move(exporter), std::move(resource), options, "otel-logs") {}

  void OnEnd(LogRecordData record) override { batch_.OnEnd(std::move(record)); }
  bool ForceFlush(std::chrono::milliseconds timeout) override { return batch_.ForceFlush(timeout); }
  bool Shutdown(std::chrono::milliseconds timeout) override { return batch_.Shutdown(timeout); }

  // Records dropped because the queue was full.
  std::uint64_t DroppedCount() const noexcept { return batch_.DroppedCount(); }

 private:
  BatchExportProcessor<LogRecordData> batch_;
};

}  // namespace tallwick::platform::telemetry::sdk
