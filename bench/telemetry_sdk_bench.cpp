// Costs on the recording path with the SDK behind it: a span ended into the tracer provider's
// batch queue, and a log line through the OpenTelemetry log sink into the batch log processor.
// The exporters discard what they get, so the export thread keeps up; the counters show the
// items the full queue dropped.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "platform/logging/logger_factory.h"
#include "platform/telemetry/activity_source.h"
#include "platform/telemetry/sdk/log_record_processor.h"
#include "platform/telemetry/sdk/open_telemetry_log_sink.h"
#include "platform/telemetry/sdk/resource.h"
#include "platform/telemetry/sdk/tracer_provider.h"

namespace {

using namespace tallwick::platform;
using namespace tallwick::platform::telemetry;

// This exporter reports success for every batch and sends nothing. DoNotOptimize on the batch
// pointer keeps the call from being elided, so the export thread drains its queue as fast as
// batches arrive.
template <typename Data>
class DiscardingExporter final : public Exporter<Data> {
 public:
  boost::asio::awaitable<ExportResult> ExportAsync(const Resource&, std::span<const Data> batch,
                                                   async::CancellationToken) override {
    benchmark::DoNotOptimize(batch.data());
    co_return ExportResult::kSuccess;
  }
  void Shutdown() noexcept override {}
};

ActivitySource& Source() {
  static ActivitySource source("bench.sdk");
  return source;
}

sdk::TracerProvider& Tracing() {
  // The provider is built on first use and shared by all threads. Its options name "bench.sdk",
  // the same name Source uses, which is how Source's spans reach this provider.
  static sdk::TracerProvider provider(
      sdk::TracerProviderOptions{sdk::CreateDefaultResource(), {"bench.sdk"}, {}},
      std::make_unique<DiscardingExporter<SpanData>>());
  return provider;
}

void SpanIntoBatchQueue(benchmark::State& state) {
  sdk::TracerProvider& provider = Tracing();
  const ActivitySource& source = Source();
  // DroppedSpans is read before the loop and again after it, so the counter shows only this run's
  // drops. Only thread 0 reports it, because all threads share one provider.
  const auto dropped_before = provider.DroppedSpans();
  for (auto _ : state) {
    ActivityHandle span = source.StartActivity("GET /items", ActivityKind::kServer);
    span->SetTag("http.request.method", "GET").SetTag("http.response.status_code", 200);
  }
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(provider.DroppedSpans() - dropped_before);
  }
}
BENCHMARK(SpanIntoBatchQueue)->ThreadRange(1, 4)->UseRealTime();

// The export thread's side: a queue of finished spans drained by a flush, per span.
void DrainQueuedSpans(benchmark::State& state) {
  constexpr std::size_t kSpans = 16384;
  sdk::BatchExportOptions options;
  // The queue holds exactly kSpans, so each fill drops nothing. The hour-long delay keeps the
  // scheduled export from draining between fills, which leaves the timed ForceFlush as the only
  // drain.
  options.max_queue_size = kSpans;
  options.scheduled_delay = std::chrono::hours(1);
  sdk::BatchExportProcessor<SpanData> processor(std::make_unique<DiscardingExporter<SpanData>>(),
                                                Resource{}, options, "bench-drain");
  SpanData span;
  span.scope = {"bench.sdk", ""};
  span.name = "GET /items";
  span.attributes = {{"http.request.method", std::string("GET")},
                     {"http.response.status_code", std::int64_t{200}}};
  for (auto _ : state) {
    // Filling the queue is kept out of the timing, so only the flush is measured.
    state.PauseTiming();
    for (std::size_t i = 0; i < kSpans; ++i)
      processor.OnEnd(span);
    state.ResumeTiming();
    processor.ForceFlush(std::chrono::seconds(30));
  }
  // Items are counted as spans, so 10 iterations report 163,840.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSpans));
}
BENCHMARK(DrainQueuedSpans)->UseRealTime();

struct Logging {
  Logging() {
    processor = std::make_shared<sdk::BatchLogRecordProcessor>(
        std::make_unique<DiscardingExporter<LogRecordData>>(), sdk::CreateDefaultResource());
    factory.AddSink(std::make_shared<sdk::OpenTelemetryLogSink>(processor));
    logger = factory.CreateLogger("Tallwick.Bench.Sdk");
  }
  // The processor is kept as a member so the benchmark can read DroppedCount. The sink created in
  // the constructor holds the same shared processor.
  std::shared_ptr<sdk::BatchLogRecordProcessor> processor;
  logging::LoggerFactory factory;
  logging::Logger logger;
};

Logging& Logs() {
  static Logging logs;
  return logs;
}

void LogLineIntoBatchQueue(benchmark::State& state) {
  Logging& logs = Logs();
  // As with spans, the difference between the counts before and after the loop isolates this run's
  // drops in the shared processor.
  const auto dropped_before = logs.processor->DroppedCount();
  for (auto _ : state)
    logs.logger.LogInformation("Request {Method} {Path} answered {Status}.", "GET", "/items", 200);
  if (state.thread_index() == 0) {
    state.counters["dropped"] =
        static_cast<double>(logs.processor->DroppedCount() - dropped_before);
  }
}
BENCHMARK(LogLineIntoBatchQueue)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
