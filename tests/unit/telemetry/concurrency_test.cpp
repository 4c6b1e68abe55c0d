// Recording from several threads while listeners come and go.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/telemetry/activity_listener.h"
#include "platform/telemetry/activity_source.h"
#include "platform/telemetry/in_memory_metric_collector.h"
#include "platform/telemetry/meter.h"
#include "platform/telemetry/meter_listener.h"

namespace tallwick::platform::telemetry {
namespace {

// Four workers each adding 20000 give 80000 in all. The span test runs a quarter of these turns
// per worker.
constexpr int kThreads = 4;
constexpr int kPerThread = 20000;

// A listener that counts measurements and flags any that arrives after Dispose returned.
struct ToggledListener {
  // Enables only instruments of the meter test.concurrent and starts at once, so it begins
  // receiving from the workers' counter mid-stream.
  ToggledListener()
      : listener(MeterListenerCallbacks{
            .instrument_published =
                [](const Instrument& i, MeterListener& l) {
                  if (i.GetMeter().Name() == "test.concurrent") l.EnableMeasurementEvents(i);
                },
            .measurements_completed = nullptr,
            .on_int64 =
                [this](const Instrument&, std::int64_t v, std::span<const Tag>, void*) {
                  // disposed is set only after Dispose has returned, so a callback that finds it
                  // true ran after Dispose. Once late is stored, nothing clears it.
                  if (disposed.load(std::memory_order_relaxed)) late.store(true);
                  seen.fetch_add(v, std::memory_order_relaxed);
                },
            .on_double = nullptr,
        }) {
    listener.Start();
  }
  void Dispose() {
    listener.Dispose();
    disposed.store(true);
  }

  // The atomics are declared before listener, so they exist before its callbacks can run and are
  // destroyed only after it.
  std::atomic<bool> disposed{false};
  std::atomic<bool> late{false};
  std::atomic<std::int64_t> seen{0};
  MeterListener listener;
};

// steady collects for the whole run while toggled listeners are started and disposed in a loop.
// The steady totals must come out exact however the listeners come and go.
TEST(TelemetryConcurrency, TotalsStayExactWhileListenersComeAndGo) {
  Meter meter("test.concurrent");
  auto& counter = meter.CreateCounter<std::int64_t>("work");
  InMemoryMetricCollectorOptions options;
  options.meter_names = {"test.concurrent"};
  InMemoryMetricCollector steady(options);

  std::atomic<int> running{kThreads};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // Workers 0 and 2 tag worker=0 and workers 1 and 3 tag worker=1, so each series should reach 2
    // × 20000 = 40000.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        counter.Add(1, {{"worker", t % 2}});
      running.fetch_sub(1);
    });
  }
  std::int64_t toggled_total = 0;
  int toggles = 0;
  // toggles == 0 forces at least one turn, even if every worker finished before the loop began.
  while (running.load() > 0 || toggles == 0) {
    auto toggled = std::make_unique<ToggledListener>();
    std::this_thread::yield();
    toggled->Dispose();
    // Reading seen right after Dispose and again after a yield checks that no callback adds to it
    // once Dispose has returned.
    const std::int64_t at_dispose = toggled->seen.load();
    std::this_thread::yield();
    EXPECT_EQ(toggled->seen.load(), at_dispose);
    EXPECT_FALSE(toggled->late.load());
    toggled_total += at_dispose;
    ++toggles;
  }
  for (auto& worker : workers)
    worker.join();

  const std::int64_t even = std::get<std::int64_t>(steady.Find("work", {{"worker", 0}})->value);
  const std::int64_t odd = std::get<std::int64_t>(steady.Find("work", {{"worker", 1}})->value);
  EXPECT_EQ(even + odd, std::int64_t{kThreads} * kPerThread);
  EXPECT_EQ(even, odd);
  // Each toggled listener sees only the adds made during its own lifetime, so their sum can be at
  // most 80000.
  EXPECT_LE(toggled_total, std::int64_t{kThreads} * kPerThread);
}

TEST(TelemetryConcurrency, SpansFromManyThreadsWhileAListenerComesAndGoes) {
  ActivitySource source("test.concurrent-spans");
  std::atomic<std::int64_t> steady_started{0};
  std::atomic<std::int64_t> steady_stopped{0};
  ActivityListener steady(ActivityListenerCallbacks{
      .should_listen_to =
          [](const ActivitySource& s) { return s.Name() == "test.concurrent-spans"; },
      .sample = nullptr,
      .on_started = [&](Activity&) { steady_started.fetch_add(1); },
      .on_stopped = [&](Activity&) { steady_stopped.fetch_add(1); },
  });
  steady.Start();

  std::atomic<int> running{kThreads};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // Each turn opens outer, then inner, on the same thread, and inner must take outer as its
    // parent. Both handles end when the turn ends, inner first.
    workers.emplace_back([&] {
      for (int i = 0; i < kPerThread / 4; ++i) {
        ActivityHandle outer = source.StartActivity("outer");
        ActivityHandle inner = source.StartActivity("inner");
        if (inner && inner->ParentSpanId() != outer->SpanId()) ADD_FAILURE() << "wrong parent";
      }
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) {
    // These flags are fresh each turn. late is only ever raised, and only by a callback that saw
    // disposed, which is set once Dispose has returned.
    std::atomic<bool> disposed{false};
    std::atomic<bool> late{false};
    ActivityListener toggled(ActivityListenerCallbacks{
        .should_listen_to =
            [](const ActivitySource& s) { return s.Name() == "test.concurrent-spans"; },
        .sample = nullptr,
        .on_started = [&](Activity&) { late.store(late.load() || disposed.load()); },
        .on_stopped = [&](Activity&) { late.store(late.load() || disposed.load()); },
    });
    toggled.Start();
    std::this_thread::yield();
    toggled.Dispose();
    disposed.store(true);
    std::this_thread::yield();
    EXPECT_FALSE(late.load());
  }
  for (auto& worker : workers)
    worker.join();

  // 4 workers × 5000 turns × 2 activities gives 40000 starts for the steady listener, and the same
  // number of stops.
  EXPECT_EQ(steady_started.load(), std::int64_t{kThreads} * (kPerThread / 4) * 2);
  EXPECT_EQ(steady_stopped.load(), steady_started.load());
}

}  // namespace
}  // namespace tallwick::platform::telemetry
