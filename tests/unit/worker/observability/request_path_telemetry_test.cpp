// The request path's instrumentation as the forwarding providers take it: the names they
// subscribe to, the health-check filter while tracing, the process metrics at each collection.

#include "worker/observability/request_path_telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "fixtures/telemetry_recorder.h"
#include "platform/proxy/forwarding_telemetry.h"
#include "platform/telemetry/instrumentation/http_client_instrumentation.h"
#include "platform/telemetry/instrumentation/http_server_instrumentation.h"
#include "platform/telemetry/instrumentation/process_metrics.h"
#include "platform/telemetry/sdk/meter_provider.h"
#include "unit/telemetry_sdk/recording_exporter.h"

namespace tallwick::worker::observability {
namespace {

using namespace std::chrono_literals;
using platform::telemetry::instrumentation::HttpClientInstrumentation;
using platform::telemetry::instrumentation::HttpServerInstrumentation;
using platform::telemetry::instrumentation::ServerRequestTelemetry;

// Runs one GET through the server instrumentation and reports whether it opened a span, ending the
// request so none is left open.
bool HasSpan(std::string_view path) {
  ServerRequestTelemetry request;
  request.Begin({.method = "GET", .scheme = "http", .path = path});
  const bool span = request.Span() != nullptr;
  request.End(200, {});
  return span;
}

TEST(RequestPathTelemetry, NamesTheInstrumentationsSourcesAndMeters) {
  const host::OtlpTelemetrySources sources = RequestPathTelemetrySources();
  // Compared as vectors, so the order of the sources and meters is part of what is checked.
  EXPECT_EQ(sources.trace_sources,
            (std::vector<std::string>{"Tallwick.Platform.Http.Server",
                                      "Tallwick.Platform.Http.Client", "Tallwick.Platform.Proxy"}));
  std::vector<std::string> meters;
  for (const auto& meter : sources.meters)
    meters.push_back(meter.name);
  EXPECT_EQ(meters,
            (std::vector<std::string>{"Tallwick.Platform.Process", "Tallwick.Platform.Http.Server",
                                      "Tallwick.Platform.Http.Client"}));
}

TEST(RequestPathTelemetry, HealthChecksGetNoSpanWhileTracing) {
  const host::OtlpTelemetrySources sources = RequestPathTelemetrySources();
  // The recorder listens on the server instrumentation's name, the source that HasSpan goes
  // through.
  testing::SpanRecorder spans({std::string(HttpServerInstrumentation::kName)});
  sources.on_tracing(true);
  EXPECT_FALSE(HasSpan("/Health/live"));
  EXPECT_TRUE(HasSpan("/healthz"));
  // The filter applies only while tracing is on: the same health path gets a span again once
  // tracing is off.
  sources.on_tracing(false);
  EXPECT_TRUE(HasSpan("/Health/live"));
}

// The provider is given only the meters from the sources, so the process meter's four instruments
// must show up in the collection the flush exports.
TEST(RequestPathTelemetry, ProcessMetricsAreExportedWithEachCollection) {
  const host::OtlpTelemetrySources sources = RequestPathTelemetrySources();
  auto record = std::make_shared<
      platform::telemetry::sdk::testing::ExportRecord<platform::telemetry::MetricExportData>>();
  platform::telemetry::sdk::MeterProviderOptions options;
  options.meters = sources.meters;
  platform::telemetry::sdk::MeterProvider provider(
      std::move(options), platform::telemetry::sdk::testing::MakeExporter(record));
  // ForceFlush makes the provider collect and export now rather than waiting for its schedule.
  ASSERT_TRUE(provider.ForceFlush(10s));

  std::vector<platform::telemetry::MetricExportData> batch;
  {
    // The record is shared with the exporter, so it is read under its mutex and the last batch is
    // copied out.
    std::lock_guard lock(record->mutex);
    ASSERT_FALSE(record->batches.empty());
    batch = record->batches.back();
  }
  provider.Shutdown(1s);
  std::vector<std::string> names;
  for (const auto& data : batch) {
    // Only the process meter's metrics are kept, and sorting them makes the check independent of
    // the order they were exported in.
    if (data.scope.name == platform::telemetry::instrumentation::kProcessMeterName)
      names.push_back(data.metric.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"process.cpu.time", "process.memory.usage",
                                             "process.memory.virtual", "process.thread.count"}));
}

}  // namespace
}  // namespace tallwick::worker::observability
