#pragma once

// The exporter contract shared by the batching processors and the OTLP exporters. An export runs
// on the caller's executor, sends one batch once and reports the outcome; a failed export is a
// result, not an exception (the processors drop the batch and go on). Shutdown makes later exports
// fail at once without sending.

#include <boost/asio/awaitable.hpp>
#include <span>

#include "platform/async/cancellation.h"
#include "platform/telemetry/export_data.h"

namespace tallwick::platform::telemetry {

enum class ExportResult { kSuccess, kFailure };

template <typename Data>
class Exporter {
 public:
  virtual ~Exporter() = default;
  // `batch` stays valid until the returned awaitable completes. Cancelling `cancel` ends the
  // export early with kFailure.
  virtual boost::asio::awaitable<ExportResult> ExportAsync(const Resource& resource,
                                                           std::span<const Data> batch,
                                                           async::CancellationToken cancel) = 0;
  virtual void Shutdown() noexcept = 0;
};

using SpanExporter = Exporter<SpanData>;
using MetricExporter = Exporter<MetricExportData>;
using LogRecordExporter = Exporter<LogRecordData>;

}  // namespace tallwick::platform::telemetry
