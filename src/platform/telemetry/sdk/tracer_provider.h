#pragma once

// Records the spans of the named activity sources and exports them in batches. Every span of
// those sources is sampled (all data, recorded); each finished span becomes SpanData with its
// source as the instrumentation scope and goes to a BatchExportProcessor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/telemetry/activity_listener.h"
#include "platform/telemetry/export_data.h"
#include "platform/telemetry/exporter.h"
#include "platform/telemetry/sdk/batch_export_processor.h"
#include "platform/telemetry/sdk/environment_settings.h"
#include "platform/telemetry/sdk/source_scopes.h"

namespace tallwick::platform::telemetry::sdk {

struct TracerProviderOptions {
  Resource resource;
  // The activity sources to listen to, by exact name.
  std::vector<std::string> source_names;
  // The standard defaults; the scheduled delay from OTEL_BSP_SCHEDULE_DELAY when set.
  BatchExportOptions batch = SpanBatchOptionsFromEnvironment();
};

// The finished activity as export data.
SpanData ToSpanData(const Activity& activity);

class TracerProvider {
 public:
  // Starts listening at once.
  TracerProvider(TracerProviderOptions options, std::unique_ptr<SpanExporter> exporter);
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;
  // Shuts down (bounded by the export time-out) when that has not been done.
  ~TracerProvider();

  bool ForceFlush(std::chrono::milliseconds timeout);
  // Stops listening (once this returns no callback of the provider runs again), exports what
  // is queued within `timeout` and shuts the exporter down. Any thread; later calls return false.
  bool Shutdown(std::chrono::milliseconds timeout);

  // Spans dropped because the queue was full.
  std::uint64_t DroppedSpans() const noexcept { return processor_.DroppedCount(); }

 private:
  void StopListening();

  const std::vector<std::string> source_names_;
  // Before the processor: its queued and exported spans view the scopes.
  SourceScopes scopes_;
  BatchExportProcessor<SpanData> processor_;
  std::mutex listener_mutex_;
  // Last: it calls into the processor and stops before the processor goes.
  ActivityListener listener_;
};

}  // namespace tallwick::platform::telemetry::sdk
