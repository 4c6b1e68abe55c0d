#pragma once

// What the telemetry pipeline hands to an exporter: finished spans, collected metrics and log
// records, each as a plain value that owns its text, plus the resource that describes the
// process. The processors (batching, periodic collection) produce these; the exporters (OTLP over
// HTTP) encode them. Nothing here refers back to a live Activity, instrument or logger.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/telemetry/activity.h"
#include "platform/telemetry/activity_context.h"
#include "platform/telemetry/in_memory_metric_collector.h"
#include "platform/telemetry/tag.h"

namespace tallwick::platform::telemetry {

// Attributes in the order they were set; keys are unique.
using Attributes = std::vector<StoredTag>;

// The entity that produces the telemetry: service.name, service.instance.id, telemetry.sdk.*.
struct Resource {
  Attributes attributes;
};

// The library that produced a signal: an activity source's or meter's name (a logger's category
// for log records) and its version.
struct InstrumentationScope {
  std::string name;
  std::string version;

  friend bool operator==(const InstrumentationScope&, const InstrumentationScope&) = default;
};

// Times are nanoseconds since the Unix epoch.
struct SpanData {
  InstrumentationScope scope;
  ActivityTraceId trace_id;
  ActivitySpanId span_id;
  ActivitySpanId parent_span_id;  // empty for a root span
  std::string trace_state;
  ActivityTraceFlags trace_flags = ActivityTraceFlags::kNone;
  std::string name;
  ActivityKind kind = ActivityKind::kInternal;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t end_time_unix_nano = 0;
  Attributes attributes;
  ActivityStatusCode status = ActivityStatusCode::kUnset;
  std::string status_message;  // only with kError
};

// One instrument's points at one collection. Temporality is cumulative: every point covers the
// time from start_time_unix_nano (when the reader began collecting) to time_unix_nano (this
// collection). Counters are monotonic sums; histograms carry explicit bounds.
struct MetricExportData {
  InstrumentationScope scope;  // the meter
  MetricData metric;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t time_unix_nano = 0;
};

// Severity numbers of the OpenTelemetry log data model (1-24): Trace 1, Debug 5, Info 9,
// Warn 13, Error 17, Fatal 21.
struct LogRecordData {
  InstrumentationScope scope;  // name: the logger's category
  std::uint64_t time_unix_nano = 0;
  std::uint64_t observed_time_unix_nano = 0;
  std::int32_t severity_number = 0;
  std::string severity_text;  // "Information", "Warning", ...
  std::string body;           // the formatted message
  Attributes attributes;      // the template's named values, then exception.* when one is attached
  ActivityTraceId trace_id;   // empty outside a span
  ActivitySpanId span_id;
  ActivityTraceFlags trace_flags = ActivityTraceFlags::kNone;
};

std::uint64_t ToUnixNanos(std::chrono::system_clock::time_point time) noexcept;

}  // namespace tallwick::platform::telemetry
