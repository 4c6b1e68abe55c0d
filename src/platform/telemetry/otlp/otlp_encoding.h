#pragma once

// The bodies of OTLP/HTTP export requests in the protobuf encoding: ExportTraceServiceRequest,
// ExportMetricsServiceRequest and ExportLogsServiceRequest. One request carries one resource, and
// under it one scope entry per distinct instrumentation scope of the batch, in the order of first
// appearance, each holding its items in batch order.

#include <span>
#include <string>

#include "platform/telemetry/export_data.h"

namespace tallwick::platform::telemetry::otlp {

// Spans: ids as bytes (no parent id for a root span), kind SPAN_KIND_*, status code with its
// message only for errors, the W3C trace flags in the low byte of flags.
std::string EncodeExportRequest(const Resource& resource, std::span<const SpanData> spans);
// The same into `out` (cleared first), whose capacity is reused.
void EncodeExportRequest(const Resource& resource, std::span<const SpanData> spans,
                         std::string& out);

// Counters as monotonic cumulative sums (as_int or as_double), histograms as cumulative explicit-
// bounds histograms with count, sum, bucket counts and, when they saw a value, min and max.
std::string EncodeExportRequest(const Resource& resource,
                                std::span<const MetricExportData> metrics);

// Log records: severity number and text, the message as a string body, attributes, and the trace
// context the record was written in.
std::string EncodeExportRequest(const Resource& resource, std::span<const LogRecordData> records);

}  // namespace tallwick::platform::telemetry::otlp
