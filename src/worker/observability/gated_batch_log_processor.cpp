/*
 * Holds back the worker's OTLP log batching until forwarding is first switched on. OnEnd drops
 * each record while the toggle is off. The first record that ends while it is on builds the
 * batching processor and its exporter. The inner_ pointer lets later records reach that processor
 * without taking the mutex.
 */
#include "worker/observability/gated_batch_log_processor.h"

#include "platform/telemetry/sdk/environment_settings.h"

namespace tallwick::worker::observability {

namespace sdk = platform::telemetry::sdk;

// Reads the log batch settings from the process environment each time it is called.
sdk::BatchExportOptions GatedBatchLogProcessor::InnerOptions() {
  return sdk::LogBatchOptionsFromEnvironment();
}

GatedBatchLogProcessor::GatedBatchLogProcessor(ExporterFactory make_exporter,
                                               platform::telemetry::Resource resource,
                                               const TelemetryToggle& toggle,
                                               sdk::BatchExportOptions options)
    : make_exporter_(std::move(make_exporter)),
      resource_(std::move(resource)),
      toggle_(toggle),
      options_(options) {}

// Destroys owned_inner_, and the batching processor with it, if one was made.
GatedBatchLogProcessor::~GatedBatchLogProcessor() = default;

void GatedBatchLogProcessor::OnEnd(platform::telemetry::LogRecordData record) {
  // Off means the record is gone: it is never queued, and no exporter is made while forwarding has
  // never been on.
  if (!toggle_.Enabled()) return;
  EnsureInner().OnEnd(std::move(record));
}

sdk::LogRecordProcessor& GatedBatchLogProcessor::EnsureInner() {
  // Fast path once the inner processor exists: the acquire pairs with the release store below, so
  // the object behind the pointer is fully built.
  if (auto* inner = inner_.load(std::memory_order_acquire)) return *inner;
  const std::lock_guard lock(mutex_);
  // Checked again under the lock, so two threads racing past the fast path still call
  // make_exporter_ only once.
  if (!owned_inner_) {
    owned_inner_ =
        std::make_unique<sdk::BatchLogRecordProcessor>(make_exporter_(), resource_, options_);
    inner_.store(owned_inner_.get(), std::memory_order_release);
  }
  return *owned_inner_;
}

// Reports success without touching the inner processor, whatever the timeout.
bool GatedBatchLogProcessor::ForceFlush(std::chrono::milliseconds /*timeout*/) {
  return true;
}

// With no inner processor there is nothing to stop, so this reports success; otherwise it returns
// the inner processor's own result.
bool GatedBatchLogProcessor::Shutdown(std::chrono::milliseconds timeout) {
  auto* inner = inner_.load(std::memory_order_acquire);
  return inner == nullptr || inner->Shutdown(timeout);
}

}  // namespace tallwick::worker::observability
