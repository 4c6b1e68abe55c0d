/*
 * Builds counter and histogram metrics, encodes them under one resource with EncodeExportRequest,
 * and decodes the bytes through OtlpDecoder to compare them with the expected JSON. Metric builds
 * each entry with one fixed start time and one fixed end time. The batch puts an Http.Server
 * metric between two Tallwick.Worker metrics, and the expected output groups metrics by scope in
 * the order each scope first appears.
 */
#include <vector>

#include "platform/telemetry/otlp/otlp_encoding.h"
#include "unit/telemetry/otlp/otlp_test_support.h"

namespace tallwick::platform::telemetry::otlp::testing {
namespace {

// Every data point expects these two values as its start_time_unix_nano and time_unix_nano
// strings.
constexpr std::uint64_t kStart = 1765929600000000000;
constexpr std::uint64_t kNow = 1765929660123456789;

// The meter name is copied from the scope name so the two always agree; unit and description stay
// empty unless a caller sets them.
MetricExportData Metric(InstrumentationScope scope, std::string name, InstrumentKind kind,
                        MeasurementType type, std::vector<MetricPoint> points) {
  MetricExportData data;
  data.scope = std::move(scope);
  data.metric.meter_name = data.scope.name;
  data.metric.name = std::move(name);
  data.metric.kind = kind;
  data.metric.type = type;
  data.metric.points = std::move(points);
  data.start_time_unix_nano = kStart;
  data.time_unix_nano = kNow;
  return data;
}

TEST_F(OtlpDecodingTest, CountersAndHistogramsReadBackThroughTheUpstreamDefinitions) {
  // Int64 counter points come out as as_int strings. The value 9007199254740993 is 2^53 + 1, which
  // no double can hold, so a decoder that went through doubles would print a different number.
  MetricExportData requests = Metric({"Tallwick.Worker", "1.0"}, "tallwick.requests",
                                     InstrumentKind::kCounter, MeasurementType::kInt64,
                                     {{{Text("site", "a")}, std::int64_t{42}},
                                      {{Text("site", "b")}, std::int64_t{9007199254740993}}});
  // Unit and description appear in the expected output only for this metric; the bytes metric
  // leaves both empty, and its entry has only a name and a sum.
  requests.metric.unit = "{request}";
  requests.metric.description = "Requests served.";
  // The point's attribute list is empty, so its expected data point has no "attributes" key. The
  // double value comes out as as_double.
  const MetricExportData bytes =
      Metric({"Tallwick.Worker", "1.0"}, "tallwick.bytes", InstrumentKind::kCounter,
             MeasurementType::kDouble, {{{}, 1.5}});
  // Three bounds give four buckets, and the counts add up: 0 + 3 + 1 + 2 = 6, which matches count.
  // Min and max are set, so both appear in the output.
  HistogramPoint seen{.count = 6,
                      .sum = 61.5,
                      .min = 0.5,
                      .max = 40,
                      .bounds = {0, 5, 10},
                      .bucket_counts = {0, 3, 1, 2}};
  // For this zero-count point the expected JSON leaves out count, min and max, but it still
  // carries "sum": 0 and all four zero bucket counts.
  HistogramPoint empty{.count = 0,
                       .sum = 0,
                       .min = 0,
                       .max = 0,
                       .bounds = {0, 5, 10},
                       .bucket_counts = {0, 0, 0, 0}};
  // The scope version is empty, so the expected scope is {"name": "Http.Server"}. A histogram kind
  // encodes as "histogram" with cumulative temporality and no is_monotonic field.
  MetricExportData duration = Metric(
      {"Http.Server", ""}, "http.server.request.duration", InstrumentKind::kHistogram,
      MeasurementType::kDouble,
      {{{Text("http.request.method", "GET"), Integer("http.response.status_code", 200)}, seen},
       {{Text("http.request.method", "PUT")}, empty}});
  // Of the three metrics, only this one sets a unit without a description.
  duration.metric.unit = "s";

  // Requests and bytes share a scope and land together in the first scope_metrics entry, in batch
  // order. The duration metric forms the second entry.
  const std::vector<MetricExportData> batch = {requests, duration, bytes};
  const Resource resource{{Text("service.name", "tallwick-worker")}};
  // Each counter, int or double, expects a sum with cumulative temporality and is_monotonic true.
  EXPECT_EQ(OtlpDecoder::Decode(OtlpSignal::kMetrics, EncodeExportRequest(resource, batch)),
            Json(R"({"resource_metrics": [{
    "resource": {"attributes": [{"key": "service.name",
                                 "value": {"string_value": "tallwick-worker"}}]},
    "scope_metrics": [
      {"scope": {"name": "Tallwick.Worker", "version": "1.0"},
       "metrics": [
         {"name": "tallwick.requests", "description": "Requests served.", "unit": "{request}",
          "sum": {"aggregation_temporality": "AGGREGATION_TEMPORALITY_CUMULATIVE",
                  "is_monotonic": true,
                  "data_points": [
                    {"attributes": [{"key": "site", "value": {"string_value": "a"}}],
                     "start_time_unix_nano": "1765929600000000000",
                     "time_unix_nano": "1765929660123456789",
                     "as_int": "42"},
                    {"attributes": [{"key": "site", "value": {"string_value": "b"}}],
                     "start_time_unix_nano": "1765929600000000000",
                     "time_unix_nano": "1765929660123456789",
                     "as_int": "9007199254740993"}]}},
         {"name": "tallwick.bytes",
          "sum": {"aggregation_temporality": "AGGREGATION_TEMPORALITY_CUMULATIVE",
                  "is_monotonic": true,
                  "data_points": [
                    {"start_time_unix_nano": "1765929600000000000",
                     "time_unix_nano": "1765929660123456789",
                     "as_double": 1.5}]}}]},
      {"scope": {"name": "Http.Server"},
       "metrics": [
         {"name": "http.server.request.duration", "unit": "s",
          "histogram": {"aggregation_temporality": "AGGREGATION_TEMPORALITY_CUMULATIVE",
                        "data_points": [
                          {"attributes": [
                             {"key": "http.request.method", "value": {"string_value": "GET"}},
                             {"key": "http.response.status_code",
                              "value": {"int_value": "200"}}],
                           "start_time_unix_nano": "1765929600000000000",
                           "time_unix_nano": "1765929660123456789",
                           "count": "6", "sum": 61.5,
                           "bucket_counts": ["0", "3", "1", "2"],
                           "explicit_bounds": [0, 5, 10],
                           "min": 0.5, "max": 40},
                          {"attributes": [
                             {"key": "http.request.method", "value": {"string_value": "PUT"}}],
                           "start_time_unix_nano": "1765929600000000000",
                           "time_unix_nano": "1765929660123456789",
                           "sum": 0,
                           "bucket_counts": ["0", "0", "0", "0"],
                           "explicit_bounds": [0, 5, 10]}]}}]}]}]})"));
}

}  // namespace
}  // namespace tallwick::platform::telemetry::otlp::testing
