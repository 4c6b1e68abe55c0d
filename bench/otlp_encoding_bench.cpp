// Cost of encoding one OTLP/HTTP export body: a full batch of HTTP server spans (512, the batch
// processor's largest), of log records, and a collection of request-duration histograms.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/telemetry/otlp/otlp_encoding.h"

namespace {

using namespace tallwick::platform::telemetry;

constexpr std::size_t kBatch = 512;

Resource BenchResource() {
  return Resource{{{"service.name", std::string("tallwick-worker-eu-1")},
                   {"service.instance.id", std::string("edge-eu-1-07")},
                   {"telemetry.sdk.name", std::string("tallwick")},
                   {"telemetry.sdk.language", std::string("cpp")}}};
}

std::vector<SpanData> ServerSpans() {
  std::vector<SpanData> spans(kBatch);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    SpanData& span = spans[i];
    span.scope = {i % 2 == 0 ? "Tallwick.Worker" : "Tallwick.Proxy", ""};
    span.trace_id = ActivityTraceId::CreateRandom();
    span.span_id = ActivitySpanId::CreateRandom();
    span.parent_span_id = ActivitySpanId::CreateRandom();
    span.trace_flags = ActivityTraceFlags::kRecorded;
    span.name = "GET /api/orders/{id}";
    span.kind = ActivityKind::kServer;
    span.start_time_unix_nano = 1765929600123456789 + i * 1000;
    span.end_time_unix_nano = span.start_time_unix_nano + 2500000;
    span.attributes = {{"http.request.method", std::string("GET")},
                       {"url.path", std::string("/api/orders/12345")},
                       {"url.scheme", std::string("https")},
                       {"server.address", std::string("shop.example.com")},
                       {"network.protocol.version", std::string("2")},
                       {"http.route", std::string("/api/orders/{id}")},
                       {"http.response.status_code", std::int64_t{200}},
                       {"user_agent.original", std::string("Mozilla/5.0 (X11; Linux x86_64)")}};
  }
  return spans;
}

std::vector<LogRecordData> LogRecords() {
  std::vector<LogRecordData> records(kBatch);
  for (std::size_t i = 0; i < records.size(); ++i) {
    LogRecordData& record = records[i];
    record.scope = {"Tallwick.Worker.Sync.WorkerBootstrapService", ""};
    record.time_unix_nano = 1765929600123456789 + i * 1000;
    record.observed_time_unix_nano = record.time_unix_nano + 500;
    record.severity_number = 9;
    record.severity_text = "Information";
    record.body = "Applied bootstrap generation 42 with 17 sites and 23 routes.";
    record.attributes = {{"Generation", std::int64_t{42}},
                         {"Sites", std::int64_t{17}},
                         {"Routes", std::int64_t{23}}};
  }
  return records;
}

// 20 histograms of 15 bounds with 12 tag sets each.
std::vector<MetricExportData> Histograms() {
  std::vector<MetricExportData> metrics(20);
  for (std::size_t m = 0; m < metrics.size(); ++m) {
    MetricExportData& data = metrics[m];
    data.scope = {"Tallwick.Worker", ""};
    data.metric.name = "http.server.request.duration." + std::to_string(m);
    data.metric.unit = "s";
    data.metric.kind = InstrumentKind::kHistogram;
    data.metric.type = MeasurementType::kDouble;
    data.start_time_unix_nano = 1765929600000000000;
    data.time_unix_nano = 1765929660000000000;
    for (std::int64_t status : {200, 201, 204, 301, 304, 400, 401, 403, 404, 500, 502, 504}) {
      HistogramPoint point{
          .count = 1000,
          .sum = 12.5,
          .min = 0.001,
          .max = 2.5,
          .bounds = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000},
          .bucket_counts = std::vector<std::uint64_t>(16, 62)};
      data.metric.points.push_back(MetricPoint{
          {{"http.request.method", std::string("GET")}, {"http.response.status_code", status}},
          point});
    }
  }
  return metrics;
}

template <typename Data>
void Encode(benchmark::State& state, const std::vector<Data>& batch) {
  const Resource resource = BenchResource();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = otlp::EncodeExportRequest(resource, std::span<const Data>(batch));
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void EncodeSpans(benchmark::State& state) {
  Encode(state, ServerSpans());
}
BENCHMARK(EncodeSpans);

// As the span exporter does: into the buffer of the previous body.
void EncodeSpansIntoReusedBuffer(benchmark::State& state) {
  const Resource resource = BenchResource();
  const std::vector<SpanData> batch = ServerSpans();
  std::string body;
  for (auto _ : state) {
    otlp::EncodeExportRequest(resource, std::span<const SpanData>(batch), body);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(EncodeSpansIntoReusedBuffer);

void EncodeLogRecords(benchmark::State& state) {
  Encode(state, LogRecords());
}
BENCHMARK(EncodeLogRecords);

void EncodeHistograms(benchmark::State& state) {
  Encode(state, Histograms());
}
BENCHMARK(EncodeHistograms);

}  // namespace

BENCHMARK_MAIN();
