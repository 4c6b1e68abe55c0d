#pragma once

// Batches finished spans or log records and hands them to an exporter on a thread of its own.
// Recording (OnEnd) takes no lock and never waits: it places the item in a bounded lock-free
// queue, or drops it and counts the drop when the queue is full. The export thread sends a batch
// every scheduled delay, and at once when a full batch is waiting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/telemetry/export_data.h"
#include "platform/telemetry/exporter.h"

namespace tallwick::platform::telemetry::sdk {

// The OpenTelemetry defaults.
struct BatchExportOptions {
  std::size_t max_queue_size = 2048;
  std::chrono::milliseconds scheduled_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
  std::size_t max_export_batch_size = 512;
};

template <typename Data>
class BatchExportProcessor {
 public:
  BatchExportProcessor(std::unique_ptr<Exporter<Data>> exporter, Resource resource,
                       BatchExportOptions options, std::string thread_name);
  BatchExportProcessor(const BatchExportProcessor&) = delete;
  BatchExportProcessor& operator=(const BatchExportProcessor&) = delete;
  // Shuts down (bounded by the export time-out) when that has not been done.
  ~BatchExportProcessor();

  // Any thread; never blocks. Ignored after Shutdown began.
  void OnEnd(Data data);
  // Exports everything queued before the call; false when that failed or took longer than
  // `timeout`.
  bool ForceFlush(std::chrono::milliseconds timeout);
  // Stops taking items, exports what is queued within `timeout`, then shuts the exporter down.
  // Returns within about `timeout` even when an export hangs. Any thread.
  bool Shutdown(std::chrono::milliseconds timeout);

  // Items dropped because the queue was full.
  std::uint64_t DroppedCount() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

extern template class BatchExportProcessor<SpanData>;
extern template class BatchExportProcessor<LogRecordData>;

}  // namespace tallwick::platform::telemetry::sdk
