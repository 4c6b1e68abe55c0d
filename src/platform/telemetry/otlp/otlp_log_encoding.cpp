/*
 * Builds one OTLP ExportLogsServiceRequest on a protobuf arena and serializes it to bytes. All
 * records go under a single resource, grouped by detail::ScopeGroups into one scope entry per
 * distinct scope. Each record carries its times, severity, string body and attributes, plus trace
 * and span ids when it has them.
 */
#include <google/protobuf/arena.h>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "platform/telemetry/otlp/otlp_encoding.h"
#include "platform/telemetry/otlp/otlp_proto_common.h"

namespace tallwick::platform::telemetry::otlp {

namespace {

namespace pb_logs = ::opentelemetry::proto::logs::v1;
namespace pb_collector = ::opentelemetry::proto::collector::logs::v1;

// Numbers outside the data model's 1-24 are sent as unspecified.
pb_logs::SeverityNumber SeverityOf(std::int32_t number) {
  // The check uses the protobuf enum's own defined values, so a number the enum does not define,
  // such as 30, is sent as unspecified instead of an out-of-range enum.
  return pb_logs::SeverityNumber_IsValid(number) ? static_cast<pb_logs::SeverityNumber>(number)
                                                 : pb_logs::SEVERITY_NUMBER_UNSPECIFIED;
}

void SetLogRecord(const LogRecordData& data, pb_logs::LogRecord& record) {
  record.set_time_unix_nano(data.time_unix_nano);
  record.set_observed_time_unix_nano(data.observed_time_unix_nano);
  record.set_severity_number(SeverityOf(data.severity_number));
  record.set_severity_text(data.severity_text);
  record.mutable_body()->set_string_value(data.body);
  detail::AddAttributes(data.attributes, *record.mutable_attributes());
  // Flags are written only together with a trace id, so a record written outside any trace carries
  // neither. The cast sends just the low byte of trace_flags.
  if (!data.trace_id.IsEmpty()) {
    record.set_trace_id(detail::IdBytes(data.trace_id.Bytes()));
    record.set_flags(static_cast<std::uint8_t>(data.trace_flags));
  }
  // The span id is checked on its own, so a record can carry a trace id without a span id.
  if (!data.span_id.IsEmpty()) record.set_span_id(detail::IdBytes(data.span_id.Bytes()));
}

}  // namespace

std::string EncodeExportRequest(const Resource& resource, std::span<const LogRecordData> records) {
  // The request and all its nested messages live on this arena and are freed together when the
  // function returns. Only the serialized string, returned by value, outlives it.
  google::protobuf::Arena arena(detail::RequestArenaOptions());
  auto* request =
      google::protobuf::Arena::CreateMessage<pb_collector::ExportLogsServiceRequest>(&arena);
  pb_logs::ResourceLogs& resource_logs = *request->add_resource_logs();
  detail::SetResource(resource, *resource_logs.mutable_resource());
  detail::ScopeGroups<pb_logs::ScopeLogs> scopes;
  for (const LogRecordData& data : records) {
    // The lambda appends a new scope entry only for a scope not yet seen in this batch. A repeated
    // scope reuses its earlier entry, which keeps records in batch order within each scope.
    pb_logs::ScopeLogs& scope =
        scopes.For(data.scope, [&] { return resource_logs.add_scope_logs(); });
    SetLogRecord(data, *scope.add_log_records());
  }
  return request->SerializeAsString();
}

}  // namespace tallwick::platform::telemetry::otlp
