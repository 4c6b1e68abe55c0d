// Costs on the recording path: a counter Add and a span start/stop, with and without listeners.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/telemetry/activity_listener.h"
#include "platform/telemetry/activity_source.h"
#include "platform/telemetry/in_memory_metric_collector.h"
#include "platform/telemetry/meter.h"

namespace {

using namespace tallwick::platform::telemetry;

Meter& BenchMeter() {
  static Meter meter("bench.meter");
  return meter;
}

// The function-local static takes the reference once, on the first call, so every benchmark and
// every thread records into the same counter.
Counter<std::int64_t>& Requests() {
  static Counter<std::int64_t>& counter =
      BenchMeter().CreateCounter<std::int64_t>("bench.requests_total");
  return counter;
}

Histogram<double>& Durations() {
  static Histogram<double>& histogram =
      BenchMeter().CreateHistogram<double>("bench.request_duration_ms", "ms");
  return histogram;
}

void CounterAddNoListener(benchmark::State& state) {
  auto& counter = Requests();
  // This benchmark creates no collector. The two tags are built anew on every call, so their cost
  // is part of each Add.
  for (auto _ : state)
    counter.Add(1, {{"method", "GET"}, {"status", 200}});
}
BENCHMARK(CounterAddNoListener)->ThreadRange(1, 8);

// One collector for all threads of a run: thread 0 sets it up before the threads start and
// tears it down after they all finished.
std::unique_ptr<InMemoryMetricCollector> collector;

void CounterAddInMemoryListener(benchmark::State& state) {
  if (state.thread_index() == 0) {
    InMemoryMetricCollectorOptions options;
    // The meter name must match BenchMeter's "bench.meter", or the collector would not receive the
    // counter's measurements.
    options.meter_names = {"bench.meter"};
    collector = std::make_unique<InMemoryMetricCollector>(options);
  }
  auto& counter = Requests();
  for (auto _ : state)
    counter.Add(1, {{"method", "GET"}, {"status", 200}});
  if (state.thread_index() == 0) {
    // Resetting on thread 0 destroys the collector, so a later benchmark in the same process does
    // not record into it.
    collector.reset();
  }
}
BENCHMARK(CounterAddInMemoryListener)->ThreadRange(1, 8);

void HistogramRecordInMemoryListener(benchmark::State& state) {
  InMemoryMetricCollectorOptions options;
  options.meter_names = {"bench.meter"};
  // The benchmark runs on one thread, so a local collector lives for the whole run without the
  // shared global.
  InMemoryMetricCollector local(options);
  auto& histogram = Durations();
  double value = 0;
  for (auto _ : state) {
    histogram.Record(value, {{"method", "GET"}});
    // Values climb by 7.5 from 0 to just past 2000 and then restart, for example 1995, 2002.5, 0.
    // Records therefore cover a range of values rather than one.
    value = value < 2000 ? value + 7.5 : 0;
  }
}
BENCHMARK(HistogramRecordInMemoryListener);

// A request-duration measurement as the HTTP server instrumentation makes it: seven tags, the
// same set request after request.
void HistogramRecordRequestTags(benchmark::State& state) {
  InMemoryMetricCollectorOptions options;
  options.meter_names = {"bench.meter"};
  InMemoryMetricCollector local(options);
  auto& histogram = Durations();
  // The route and host strings are built once outside the loop, so only the Tag array is rebuilt
  // each iteration, as it would be per request.
  const std::string route = "/api/{id}";
  const std::string host = "backend.internal";
  double value = 0;
  for (auto _ : state) {
    const Tag tags[] = {{"http.request.method", "GET"},
                        {"url.scheme", "http"},
                        {"network.protocol.version", "1.1"},
                        {"http.response.status_code", 200},
                        {"http.route", route},
                        {"server.address", host},
                        {"server.port", 8080}};
    histogram.Record(value, tags);
    value = value < 2000 ? value + 7.5 : 0;
  }
}
// This benchmark is capped at four threads, while the counter benchmarks go up to eight.
BENCHMARK(HistogramRecordRequestTags)->ThreadRange(1, 4);

ActivitySource& BenchSource() {
  static ActivitySource source("bench.spans");
  return source;
}

void SpanStartStopNoListener(benchmark::State& state) {
  auto& source = BenchSource();
  for (auto _ : state) {
    ActivityHandle span = source.StartActivity("worker.bootstrap.apply");
    // No listener selects "bench.spans" here, so this measures StartActivity when nothing listens.
    // DoNotOptimize keeps the handle from being optimized away.
    benchmark::DoNotOptimize(span);
  }
}
BENCHMARK(SpanStartStopNoListener);

void SpanStartStopWithListener(benchmark::State& state) {
  auto& source = BenchSource();
  std::int64_t stopped = 0;
  // should_listen_to accepts only the source named "bench.spans", matching BenchSource. Only
  // on_stopped does any work, and it counts into a local variable.
  ActivityListener listener(ActivityListenerCallbacks{
      .should_listen_to = [](const ActivitySource& s) { return s.Name() == "bench.spans"; },
      .sample = nullptr,
      .on_started = nullptr,
      .on_stopped = [&stopped](Activity&) { ++stopped; },
  });
  listener.Start();
  for (auto _ : state) {
    ActivityHandle span = source.StartActivity("worker.bootstrap.apply");
    span->SetTag("bootstrap.site_count", 3);
  }
  // Passing stopped to DoNotOptimize keeps the compiler from dropping the counting callback's
  // increments.
  benchmark::DoNotOptimize(stopped);
}
BENCHMARK(SpanStartStopWithListener);

// A proxied request's client span: started detached under the request's span, no tags, stopped.
void ChildSpanStartStopWithListener(benchmark::State& state) {
  auto& source = BenchSource();
  ActivityListener listener(ActivityListenerCallbacks{
      .should_listen_to = [](const ActivitySource& s) { return s.Name() == "bench.spans"; },
      .sample = nullptr,
      .on_started = nullptr,
      .on_stopped = [](Activity&) {},
  });
  listener.Start();
  const auto parent =
      ActivityContext::TryParse("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  for (auto _ : state) {
    ActivityHandle span = source.StartDetachedActivity("GET", ActivityKind::kClient, &*parent);
    // Reading SpanId through DoNotOptimize makes each iteration use the started span, not just
    // create it.
    benchmark::DoNotOptimize(span->SpanId());
  }
}
BENCHMARK(ChildSpanStartStopWithListener);

}  // namespace

BENCHMARK_MAIN();
