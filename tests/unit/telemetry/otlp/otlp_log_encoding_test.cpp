/*
 * Builds three log records, encodes them under one resource with EncodeExportRequest, and checks
 * the bytes by decoding them with OtlpDecoder and comparing the result to the expected JSON. The
 * records come in from two scopes, interleaved, and the expected output puts all records of a
 * scope in one group. Groups follow the order in which each scope first appears. The fixture skips
 * the test when the decoder cannot run.
 */
#include <vector>

#include "platform/telemetry/otlp/otlp_encoding.h"
#include "unit/telemetry/otlp/otlp_test_support.h"

namespace tallwick::platform::telemetry::otlp::testing {
namespace {

// Every record gets the same two timestamps and an empty scope version, so the expected scope
// objects hold only a name.
LogRecordData Record(std::string category, std::int32_t severity, std::string severity_text,
                     std::string body) {
  LogRecordData record;
  record.scope = {std::move(category), ""};
  // Both timestamps are above 2^53; the decoded JSON keeps them as decimal strings, so a lost low
  // digit would show up.
  record.time_unix_nano = 1765929600123456789;
  record.observed_time_unix_nano = 1765929600123999999;
  record.severity_number = severity;
  record.severity_text = std::move(severity_text);
  record.body = std::move(body);
  return record;
}

TEST_F(OtlpDecodingTest, LogRecordsReadBackThroughTheUpstreamDefinitions) {
  LogRecordData in_span = Record("Tallwick.Worker.Sync", 13, "Warning",
                                 "Reconcile failed for generation 7; retrying in 5 s.");
  // Attributes come out in the order given; the integer becomes an int_value written as the string
  // "7".
  in_span.attributes = {Integer("Generation", 7), Text("exception.type", "TimeoutError")};
  in_span.trace_id = TraceId("0af7651916cd43dd8448eb211c80319c");
  in_span.span_id = SpanId("b7ad6b7169203331");
  // The recorded flag is the only flag bit set, so the expected record carries "flags": 1.
  in_span.trace_flags = ActivityTraceFlags::kRecorded;
  // Outside a span: no ids and no flags. A severity outside 1-24 is sent as unspecified, which
  // (being zero) leaves the field out; an empty body is still a string body.
  const LogRecordData outside = Record("Tallwick.Worker.Sync", 99, "Odd", "");
  const LogRecordData other_scope = Record("Tallwick.Worker.Host", 9, "Information", "Started.");

  // The Sync, Host, Sync order here becomes two groups: a Sync group holding in_span then outside,
  // followed by a Host group.
  const std::vector<LogRecordData> batch = {in_span, other_scope, outside};
  const Resource resource{{Text("service.name", "tallwick-worker")}};
  // Decoded messages are compared as whole JSON values, so any extra or missing field fails the
  // test.
  EXPECT_EQ(OtlpDecoder::Decode(OtlpSignal::kLogs, EncodeExportRequest(resource, batch)),
            Json(R"({"resource_logs": [{
    "resource": {"attributes": [{"key": "service.name",
                                 "value": {"string_value": "tallwick-worker"}}]},
    "scope_logs": [
      {"scope": {"name": "Tallwick.Worker.Sync"},
       "log_records": [
         {"time_unix_nano": "1765929600123456789",
          "observed_time_unix_nano": "1765929600123999999",
          "severity_number": "SEVERITY_NUMBER_WARN", "severity_text": "Warning",
          "body": {"string_value": "Reconcile failed for generation 7; retrying in 5 s."},
          "attributes": [{"key": "Generation", "value": {"int_value": "7"}},
                         {"key": "exception.type", "value": {"string_value": "TimeoutError"}}],
          "flags": 1,
          "trace_id": "0af7651916cd43dd8448eb211c80319c",
          "span_id": "b7ad6b7169203331"},
         {"time_unix_nano": "1765929600123456789",
          "observed_time_unix_nano": "1765929600123999999",
          "severity_text": "Odd",
          "body": {"string_value": ""}}]},
      {"scope": {"name": "Tallwick.Worker.Host"},
       "log_records": [
         {"time_unix_nano": "1765929600123456789",
          "observed_time_unix_nano": "1765929600123999999",
          "severity_number": "SEVERITY_NUMBER_INFO", "severity_text": "Information",
          "body": {"string_value": "Started."}}]}]}]})"));
}

}  // namespace
}  // namespace tallwick::platform::telemetry::otlp::testing
