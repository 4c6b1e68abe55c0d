#pragma once

// The standard OpenTelemetry environment variables that tune the SDK's export schedule. A value
// is a whole number of milliseconds; an absent, empty, malformed or non-positive value leaves the
// standard default in place.

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/telemetry/sdk/batch_export_processor.h"

namespace tallwick::platform::telemetry::sdk {

inline constexpr std::string_view kMetricExportIntervalVariable = "OTEL_METRIC_EXPORT_INTERVAL";
inline constexpr std::string_view kSpanScheduleDelayVariable = "OTEL_BSP_SCHEDULE_DELAY";
inline constexpr std::string_view kLogScheduleDelayVariable = "OTEL_BLRP_SCHEDULE_DELAY";

// A positive whole number of milliseconds, or nothing.
std::optional<std::chrono::milliseconds> ParseMilliseconds(std::string_view text) noexcept;

// The variable's value as a duration, else `fallback`.
std::chrono::milliseconds DurationFromEnvironment(std::string_view variable,
                                                  std::chrono::milliseconds fallback);

// The periodic reader's interval: OTEL_METRIC_EXPORT_INTERVAL, 60 s by default.
std::chrono::milliseconds MetricExportIntervalFromEnvironment();

// The batch processors' options: the standard defaults with the scheduled delay from
// OTEL_BSP_SCHEDULE_DELAY (spans) or OTEL_BLRP_SCHEDULE_DELAY (log records), 5 s by default.
BatchExportOptions SpanBatchOptionsFromEnvironment();
BatchExportOptions LogBatchOptionsFromEnvironment();

}  // namespace tallwick::platform::telemetry::sdk
