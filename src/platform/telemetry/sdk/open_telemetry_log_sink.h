#pragma once

// The logging system's sink that turns log records into OpenTelemetry log records for one
// processor: the formatted message as body, the template's named values as typed attributes,
// the severity, the category as the instrumentation scope, the trace context of the writing
// thread's current activity and the attached exception. Writing converts and hands over; it
// never waits for an export.
//
// Per-category minimum levels for this sink alone are the logging system's: add the sink with
// rules of its own, e.g. {{"Tallwick.Platform.Http.Client", LogLevel::Warning},
// {std::string(kTelemetryCategoryPrefix), LogLevel::Warning}}.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/logging/log_level.h"
#include "platform/logging/log_sink.h"
#include "platform/telemetry/export_data.h"
#include "platform/telemetry/sdk/log_record_processor.h"

namespace tallwick::platform::telemetry::sdk {

// The categories of the telemetry implementation's own log lines (exporters included).
inline constexpr std::string_view kTelemetryCategoryPrefix = "Tallwick.Platform.Telemetry";

// OpenTelemetry severity numbers: Trace 1, Debug 5, Information 9, Warning 13, Error 17,
// Critical 21.
std::int32_t SeverityNumber(logging::LogLevel level) noexcept;

// The record as OpenTelemetry log data; the trace context is the calling thread's current
// activity's.
LogRecordData ToLogRecordData(const logging::LogRecord& record);

struct OpenTelemetryLogSinkOptions {
  // Bounds of the sink's Flush and Shutdown.
  std::chrono::milliseconds flush_timeout{30000};
  std::chrono::milliseconds shutdown_timeout{30000};
};

class OpenTelemetryLogSink final : public logging::LogSink {
 public:
  explicit OpenTelemetryLogSink(std::shared_ptr<LogRecordProcessor> processor,
                                OpenTelemetryLogSinkOptions options = {});

  void Write(std::shared_ptr<const logging::LogRecord> record) override;
  void Flush() override;
  // Shuts the processor down once; later records are dropped.
  void Shutdown() override;

 private:
  const std::shared_ptr<LogRecordProcessor> processor_;
  const OpenTelemetryLogSinkOptions options_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace tallwick::platform::telemetry::sdk
