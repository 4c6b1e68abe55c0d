/*
 * Builds one OTLP ExportMetricsServiceRequest under a single resource. Each MetricExportData
 * becomes one Metric under its scope's entry, encoded by instrument kind as a cumulative monotonic
 * sum or a cumulative explicit-bounds histogram. Every point of a metric gets the same start and
 * end times, taken from its MetricExportData, so all of them describe one collection window.
 */
#include <google/protobuf/arena.h>

#include <variant>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "platform/telemetry/otlp/otlp_encoding.h"
#include "platform/telemetry/otlp/otlp_proto_common.h"

namespace tallwick::platform::telemetry::otlp {

namespace {

namespace pb_metrics = ::opentelemetry::proto::metrics::v1;
namespace pb_collector = ::opentelemetry::proto::collector::metrics::v1;

template <typename Point>
void SetTimes(const MetricExportData& data, Point& point) {
  // The start time is the one given for the whole export, so with cumulative temporality each
  // value counts everything since that start.
  point.set_start_time_unix_nano(data.start_time_unix_nano);
  point.set_time_unix_nano(data.time_unix_nano);
}

void SetSum(const MetricExportData& data, pb_metrics::Sum& sum) {
  // Every Sum written here is marked cumulative and monotonic, whichever kind of counter produced
  // it.
  sum.set_aggregation_temporality(pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  sum.set_is_monotonic(true);
  for (const MetricPoint& point : data.metric.points) {
    pb_metrics::NumberDataPoint& out = *sum.add_data_points();
    detail::AddAttributes(point.tags, *out.mutable_attributes());
    SetTimes(data, out);
    // A point holding neither an int64 nor a double, such as a HistogramPoint, still gets a data
    // point with attributes and times but no value.
    if (const auto* value = std::get_if<std::int64_t>(&point.value)) {
      out.set_as_int(*value);
    } else if (const auto* real = std::get_if<double>(&point.value)) {
      out.set_as_double(*real);
    }
  }
}

void SetHistogram(const MetricExportData& data, pb_metrics::Histogram& histogram) {
  histogram.set_aggregation_temporality(pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  for (const MetricPoint& point : data.metric.points) {
    // Unlike in SetSum, a point of the wrong type is skipped entirely, so no empty histogram point
    // is written.
    const auto* value = std::get_if<HistogramPoint>(&point.value);
    if (value == nullptr) continue;
    pb_metrics::HistogramDataPoint& out = *histogram.add_data_points();
    detail::AddAttributes(point.tags, *out.mutable_attributes());
    SetTimes(data, out);
    out.set_count(value->count);
    out.set_sum(value->sum);
    // Under MetricSeriesTable::BucketOf's layout there is one more count than bounds. For example,
    // bounds {10, 100} give three counts: up to 10, then (10, 100], then above 100.
    out.mutable_bucket_counts()->Add(value->bucket_counts.begin(), value->bucket_counts.end());
    out.mutable_explicit_bounds()->Add(value->bounds.begin(), value->bounds.end());
    // Min and max of no value mean nothing: they are left out then.
    if (value->count > 0) {
      out.set_min(value->min);
      out.set_max(value->max);
    }
  }
}

// An empty description or unit is left unset rather than written as an empty string.
void SetMetric(const MetricExportData& data, pb_metrics::Metric& metric) {
  metric.set_name(data.metric.name);
  if (!data.metric.description.empty()) metric.set_description(data.metric.description);
  if (!data.metric.unit.empty()) metric.set_unit(data.metric.unit);
  // Calling mutable_sum or mutable_histogram picks which data field of the Metric is filled,
  // according to the instrument kind.
  switch (data.metric.kind) {
    case InstrumentKind::kCounter:
      SetSum(data, *metric.mutable_sum());
      break;
    case InstrumentKind::kHistogram:
      SetHistogram(data, *metric.mutable_histogram());
      break;
  }
}

}  // namespace

std::string EncodeExportRequest(const Resource& resource,
                                std::span<const MetricExportData> metrics) {
  // The arena is freed when the function returns; only the serialized bytes are kept.
  google::protobuf::Arena arena(detail::RequestArenaOptions());
  auto* request =
      google::protobuf::Arena::CreateMessage<pb_collector::ExportMetricsServiceRequest>(&arena);
  pb_metrics::ResourceMetrics& resource_metrics = *request->add_resource_metrics();
  detail::SetResource(resource, *resource_metrics.mutable_resource());
  detail::ScopeGroups<pb_metrics::ScopeMetrics> scopes;
  for (const MetricExportData& data : metrics) {
    pb_metrics::ScopeMetrics& scope =
        scopes.For(data.scope, [&] { return resource_metrics.add_scope_metrics(); });
    // Each MetricExportData adds its own Metric, even if another one in the batch has the same
    // name.
    SetMetric(data, *scope.add_metrics());
  }
  return request->SerializeAsString();
}

}  // namespace tallwick::platform::telemetry::otlp
