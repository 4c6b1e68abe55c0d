/*
 * Exercises Meter instruments as seen through InMemoryMetricCollector and MeterListener. A
 * collector picks meters by name and, once built, enables their instruments. Measurements are
 * summed per tag set, histograms keep count, sum, extremes and buckets, and tag sets past a series
 * limit fall into one overflow series. ProtocolRecorder writes each listener callback down as
 * text, so the order of publish, measurement and completion calls can be compared as a whole.
 */
#include "platform/telemetry/meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/telemetry/in_memory_metric_collector.h"
#include "platform/telemetry/meter_listener.h"

namespace tallwick::platform::telemetry {
namespace {

// Collector options that select one meter by name and leave every other option at its default.
InMemoryMetricCollectorOptions CollectMeter(std::string name) {
  InMemoryMetricCollectorOptions options;
  options.meter_names = {std::move(name)};
  return options;
}

// No collector exists yet, so the counter reports disabled and the Add of 5 is dropped. The later
// point therefore holds 1, not 6.
TEST(Meter, NothingIsRecordedWhileNobodyListens) {
  Meter meter("test.quiet");
  auto& counter = meter.CreateCounter<std::int64_t>("requests");
  EXPECT_FALSE(counter.Enabled());
  counter.Add(5, {{"method", "GET"}});

  // Building the collector alone enables the counter that already exists; no Start call is made.
  InMemoryMetricCollector collector(CollectMeter("test.quiet"));
  EXPECT_TRUE(counter.Enabled());
  counter.Add(1, {{"method", "GET"}});
  const auto point = collector.Find("requests", {{"method", "GET"}});
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(std::get<std::int64_t>(point->value), 1);
}

// The collector is built before the instruments, and it still picks them up once they are created.
TEST(Meter, CollectorSumsCountersPerTagSetAndIgnoresOtherMeters) {
  Meter meter("test.counters", "1.0");
  Meter other("test.other");
  InMemoryMetricCollector collector(CollectMeter("test.counters"));
  // Arguments are name, unit and description. An empty unit is allowed.
  auto& requests = meter.CreateCounter<std::int64_t>("requests_total", "", "Requests served.");
  auto& bytes = meter.CreateCounter<double>("bytes", "By");
  auto& ignored = other.CreateCounter<std::int64_t>("requests_total");

  requests.Add(1, {{"method", "GET"}, {"status", 200}});
  // Tags are matched as a set, so this adds to the GET/200 series: 1 + 2 = 3.
  requests.Add(2, {{"status", 200}, {"method", "GET"}});  // same set, other order
  requests.Add(1, {{"method", "GET"}, {"status", 404}});
  requests.Add(7);
  bytes.Add(0.25);
  bytes.Add(0.5);
  ignored.Add(100);

  // other is not selected, so ignored yields no data and only two metrics come back.
  const std::vector<MetricData> data = collector.Collect();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].meter_name, "test.counters");
  EXPECT_EQ(data[0].name, "requests_total");
  EXPECT_EQ(data[0].description, "Requests served.");
  EXPECT_EQ(data[0].kind, InstrumentKind::kCounter);
  EXPECT_EQ(data[0].type, MeasurementType::kInt64);
  ASSERT_EQ(data[0].points.size(), 3u);
  // Points come out with the untagged series first (7), then GET/200 (3), then GET/404 (1).
  EXPECT_TRUE(data[0].points[0].tags.empty());
  EXPECT_EQ(std::get<std::int64_t>(data[0].points[0].value), 7);
  // Stored tags are sorted by key, so method precedes status. The int literal 200 is kept as
  // int64.
  EXPECT_EQ(data[0].points[1].tags,
            (std::vector<StoredTag>{{"method", "GET"}, {"status", std::int64_t{200}}}));
  EXPECT_EQ(std::get<std::int64_t>(data[0].points[1].value), 3);
  EXPECT_EQ(std::get<std::int64_t>(data[0].points[2].value), 1);

  EXPECT_EQ(data[1].unit, "By");
  ASSERT_EQ(data[1].points.size(), 1u);
  // 0.25 + 0.5 gives 0.75 on the single untagged point.
  EXPECT_DOUBLE_EQ(std::get<double>(data[1].points[0].value), 0.75);
}

// The value's type is part of the series key: "1", 1, 1.0 and true each get their own series.
TEST(Meter, TagValuesOfDifferentTypesAreDifferentSeries) {
  Meter meter("test.tag-types");
  InMemoryMetricCollector collector(CollectMeter("test.tag-types"));
  auto& counter = meter.CreateCounter<std::int64_t>("c");
  counter.Add(1, {{"v", "1"}});
  counter.Add(2, {{"v", 1}});
  counter.Add(4, {{"v", 1.0}});
  counter.Add(8, {{"v", true}});
  counter.Add(16, {{"v", std::nan("")}});
  counter.Add(32, {{"v", std::nan("")}});
  EXPECT_EQ(std::get<std::int64_t>(collector.Find("c", {{"v", "1"}})->value), 1);
  EXPECT_EQ(std::get<std::int64_t>(collector.Find("c", {{"v", 1}})->value), 2);
  EXPECT_EQ(std::get<std::int64_t>(collector.Find("c", {{"v", 1.0}})->value), 4);
  EXPECT_EQ(std::get<std::int64_t>(collector.Find("c", {{"v", true}})->value), 8);
  // The two NaN tags share one series, so 4 + 1 = 5 points.
  EXPECT_EQ(collector.Collect()[0].points.size(), 5u);
}

// Bounds {10, 100} make three buckets: (−∞,10], (10,100] and (100,∞). 0.5 and 10 fall in the
// first, 10.5 and 100 in the second, 250 in the third, giving {2,2,1}. The sum is
// 0.5+10+10.5+100+250 = 371.
TEST(Meter, HistogramCountsSumsExtremesAndBuckets) {
  Meter meter("test.histogram");
  InMemoryMetricCollectorOptions options = CollectMeter("test.histogram");
  options.histogram_bounds = {10, 100};
  InMemoryMetricCollector collector(options);
  auto& durations = meter.CreateHistogram<double>("duration_ms", "ms");

  // A value equal to a bound belongs to the bucket that bound closes.
  for (const double v : {0.5, 10.0, 10.5, 100.0, 250.0})
    durations.Record(v, {{"route", "/"}});

  const auto point = collector.Find("duration_ms", {{"route", "/"}});
  ASSERT_TRUE(point.has_value());
  const auto& h = std::get<HistogramPoint>(point->value);
  EXPECT_EQ(h.count, 5u);
  EXPECT_DOUBLE_EQ(h.sum, 371.0);
  EXPECT_DOUBLE_EQ(h.min, 0.5);
  EXPECT_DOUBLE_EQ(h.max, 250.0);
  EXPECT_EQ(h.bounds, (std::vector<double>{10, 100}));
  EXPECT_EQ(h.bucket_counts, (std::vector<std::uint64_t>{2, 2, 1}));
  EXPECT_EQ(collector.Collect()[0].kind, InstrumentKind::kHistogram);
}

TEST(Meter, AHistogramsAdvisedBoundariesWinOverTheCollectors) {
  Meter meter("test.advice");
  InMemoryMetricCollectorOptions options = CollectMeter("test.advice");
  options.histogram_bounds = {10, 100};
  InMemoryMetricCollector collector(options);
  // The fourth argument advises bucket bounds. The description passed here is empty.
  auto& advised = meter.CreateHistogram<double>("seconds", "s", {}, {0.005, 0.5, 5});
  auto& plain = meter.CreateHistogram<double>("ms", "ms");
  EXPECT_EQ(advised.BucketBoundaries(), (std::vector<double>{0.005, 0.5, 5}));
  EXPECT_TRUE(plain.BucketBoundaries().empty());
  advised.Record(0.2);
  plain.Record(0.2);

  const auto seconds = std::get<HistogramPoint>(collector.Find("seconds", {})->value);
  EXPECT_EQ(seconds.bounds, (std::vector<double>{0.005, 0.5, 5}));
  // With advised bounds {0.005, 0.5, 5}, 0.2 falls in (0.005, 0.5], which is bucket 1 of 4.
  EXPECT_EQ(seconds.bucket_counts, (std::vector<std::uint64_t>{0, 1, 0, 0}));
  // The histogram without advice takes the collector's {10, 100}.
  EXPECT_EQ(std::get<HistogramPoint>(collector.Find("ms", {})->value).bounds,
            (std::vector<double>{10, 100}));
}

// With a limit of 2, /a and /b get series, and /c and /d fall into the overflow series, which
// counts 2. The last /a still finds its own series, which reaches 2.
TEST(Meter, TagSetsBeyondTheLimitGoToTheOverflowSeries) {
  Meter meter("test.cardinality");
  InMemoryMetricCollectorOptions options = CollectMeter("test.cardinality");
  options.max_series_per_instrument = 2;
  InMemoryMetricCollector collector(options);
  auto& counter = meter.CreateCounter<std::int64_t>("paths");
  for (const char* path : {"/a", "/b", "/c", "/d", "/a"})
    counter.Add(1, {{"path", path}});

  EXPECT_EQ(std::get<std::int64_t>(collector.Find("paths", {{"path", "/a"}})->value), 2);
  EXPECT_EQ(std::get<std::int64_t>(collector.Find("paths", {{"path", "/b"}})->value), 1);
  EXPECT_FALSE(collector.Find("paths", {{"path", "/c"}}).has_value());
  const auto overflow = collector.Find("paths", {{"otel.metric.overflow", true}});
  ASSERT_TRUE(overflow.has_value());
  EXPECT_EQ(std::get<std::int64_t>(overflow->value), 2);
}

// A listener that writes down the protocol calls it receives.
struct ProtocolRecorder {
  // Reacts only to instruments of the named meter and enables them with &state. The completion and
  // measurement callbacks record whether that same pointer comes back to them.
  explicit ProtocolRecorder(std::string meter_name)
      : listener(MeterListenerCallbacks{
            .instrument_published =
                [this, name = std::move(meter_name)](const Instrument& i, MeterListener& l) {
                  if (i.GetMeter().Name() != name) return;
                  events.push_back("published " + i.Name());
                  l.EnableMeasurementEvents(i, &state);
                },
            .measurements_completed =
                [this](const Instrument& i, void* s) {
                  events.push_back("completed " + i.Name() + (s == &state ? " with state" : ""));
                },
            .on_int64 =
                [this](const Instrument& i, std::int64_t v, std::span<const Tag> tags, void* s) {
                  events.push_back(i.Name() + " " + std::to_string(v) + " tags=" +
                                   std::to_string(tags.size()) + (s == &state ? " state" : ""));
                },
            .on_double = nullptr,
        }) {}

  // state and events are declared before listener, so they exist while its callbacks run and
  // outlive it.
  int state = 0;
  std::vector<std::string> events;
  MeterListener listener;
};

// Enabling before Start throws InvalidOperationError. Start publishes the existing before, and
// after is published when it is created.
TEST(MeterListener, SeesExistingAndLaterInstrumentsUntilDisabledOrTheMeterGoes) {
  auto meter = std::make_unique<Meter>("test.protocol");
  auto& before = meter->CreateCounter<std::int64_t>("before");
  ProtocolRecorder recorder("test.protocol");
  EXPECT_THROW(recorder.listener.EnableMeasurementEvents(before), InvalidOperationError);
  recorder.listener.Start();
  auto& after = meter->CreateCounter<std::int64_t>("after");

  before.Add(1, {{"a", 1}, {"b", 2}});
  after.Add(2);
  // Disabling delivers completed for before at once, so before.Add(3) is not seen. Resetting the
  // meter then completes after.
  recorder.listener.DisableMeasurementEvents(before);
  before.Add(3);
  meter.reset();

  EXPECT_EQ(recorder.events, (std::vector<std::string>{
                                 "published before", "published after", "before 1 tags=2 state",
                                 "after 2 tags=0 state", "completed before with state",
                                 "completed after with state"}));
}

// Dispose sends completed for the enabled counter and disables it, so Add(2) is lost. A later
// Start throws InvalidOperationError.
TEST(MeterListener, DisposeEndsEveryMeasurementAndIsFinal) {
  Meter meter("test.dispose");
  auto& counter = meter.CreateCounter<std::int64_t>("c");
  ProtocolRecorder recorder("test.dispose");
  recorder.listener.Start();
  counter.Add(1);
  recorder.listener.Dispose();
  counter.Add(2);
  EXPECT_FALSE(counter.Enabled());
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"published c", "c 1 tags=0 state",
                                                       "completed c with state"}));
  EXPECT_THROW(recorder.listener.Start(), InvalidOperationError);
}

}  // namespace
}  // namespace tallwick::platform::telemetry
