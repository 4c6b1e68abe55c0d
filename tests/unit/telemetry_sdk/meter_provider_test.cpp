/*
 * Tests MeterProvider, which collects what Meter instruments and the observable instruments in its
 * options have recorded, and exports one batch of MetricExportData per collection to a recording
 * exporter. Meters and their instruments are created on their own, before the provider, and the
 * provider picks them up through the meter names given in its options. Options sets a one-hour
 * interval, so exports come only from ForceFlush and Shutdown unless a test shortens it. Find
 * picks a metric out of a batch by name.
 */
#include "platform/telemetry/sdk/meter_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/telemetry/meter.h"
#include "recording_exporter.h"

namespace tallwick::platform::telemetry::sdk {
namespace {

using namespace std::chrono_literals;
using testing::ExportRecord;
using testing::MakeExporter;
using Record = ExportRecord<MetricExportData>;

// The resource and the one-hour interval are the same for every test. Only the meter name differs,
// and it has to match the name the test's Meter was made with.
MeterProviderOptions Options(std::string meter) {
  MeterProviderOptions options;
  options.resource = Resource{{{"service.name", std::string("metric-test")}}};
  // The designated initializers list each field by name, and observable_instruments is left empty
  // here.
  options.meters = {{.name = std::move(meter), .observable_instruments = {}}};
  options.export_interval = 1h;
  return options;
}

// Returns the first metric with the given name in the batch, or null if none has it.
const MetricExportData* Find(const std::vector<MetricExportData>& batch, std::string_view name) {
  for (const MetricExportData& metric : batch) {
    if (metric.metric.name == name) return &metric;
  }
  return nullptr;
}

TEST(MeterProvider, DefaultsAreTheStandardOnes) {
  const MeterProviderOptions defaults;
  EXPECT_EQ(defaults.export_interval, 60s);
  EXPECT_EQ(defaults.export_timeout, 30s);
}

// The counter is created before the provider starts, and the time is read before it starts as
// well, so the export's start time can be compared with it.
TEST(MeterProvider, SumsAreCumulativeFromTheProvidersStart) {
  Meter meter("test.sdk.cumulative");
  auto& requests = meter.CreateCounter<std::int64_t>("requests_total");
  const auto before_start = ToUnixNanos(std::chrono::system_clock::now());
  auto record = std::make_shared<Record>();
  MeterProvider provider(Options("test.sdk.cumulative"), MakeExporter(record));

  requests.Add(2, {{"route", "a"}});
  // The first collection sees route a at 2.
  ASSERT_TRUE(provider.ForceFlush(10s));
  requests.Add(3, {{"route", "a"}});
  requests.Add(1, {{"route", "b"}});
  // The second collection sees route a at 2 + 3 = 5 and route b at 1. The sums keep growing across
  // collections instead of being reset.
  ASSERT_TRUE(provider.ForceFlush(10s));

  std::lock_guard lock(record->mutex);
  ASSERT_EQ(record->batches.size(), 2u);
  const MetricExportData* first = Find(record->batches[0], "requests_total");
  const MetricExportData* second = Find(record->batches[1], "requests_total");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->scope.name, "test.sdk.cumulative");
  ASSERT_EQ(first->metric.points.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(first->metric.points[0].value), 2);
  ASSERT_EQ(second->metric.points.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(second->metric.points[0].value), 5);
  EXPECT_EQ(std::get<std::int64_t>(second->metric.points[1].value), 1);

  // Both cover the time since the provider started; each ends at its own collection.
  EXPECT_EQ(first->start_time_unix_nano, second->start_time_unix_nano);
  EXPECT_LE(before_start, first->start_time_unix_nano);
  EXPECT_LE(first->start_time_unix_nano, first->time_unix_nano);
  EXPECT_LE(first->time_unix_nano, second->time_unix_nano);
  // Options is called with an empty name only to get the same resource again for the comparison.
  EXPECT_EQ(record->resources[0].attributes, Options("").resource.attributes);
}

TEST(MeterProvider, ExportsEveryInterval) {
  Meter meter("test.sdk.interval");
  auto& requests = meter.CreateCounter<std::int64_t>("requests_total");
  auto options = Options("test.sdk.interval");
  // A 20 ms interval lets the exporter see two periodic batches without any flush.
  options.export_interval = 20ms;
  auto record = std::make_shared<Record>();
  MeterProvider provider(std::move(options), MakeExporter(record));

  requests.Add(1);
  ASSERT_TRUE(record->WaitUntil([](const Record& r) { return r.batches.size() >= 2; }));
  std::lock_guard lock(record->mutex);
  // Each periodic batch carries its own collection time, so the second is later than the first.
  EXPECT_LT(record->batches[0].at(0).time_unix_nano, record->batches[1].at(0).time_unix_nano);
}

TEST(MeterProvider, HistogramsCarryTheirBuckets) {
  Meter meter("test.sdk.histogram");
  auto& duration = meter.CreateHistogram<double>("duration_ms", "ms");
  auto record = std::make_shared<Record>();
  MeterProvider provider(Options("test.sdk.histogram"), MakeExporter(record));

  // The four values add up to 3 + 7 + 10 + 20000 = 20020, with a minimum of 3 and a maximum of
  // 20000.
  for (const double value : {3.0, 7.0, 10.0, 20000.0})
    duration.Record(value);
  ASSERT_TRUE(provider.ForceFlush(10s));

  std::lock_guard lock(record->mutex);
  const MetricExportData* metric = Find(record->batches.at(0), "duration_ms");
  ASSERT_NE(metric, nullptr);
  EXPECT_EQ(metric->metric.unit, "ms");
  EXPECT_EQ(metric->metric.kind, InstrumentKind::kHistogram);
  const auto& point = std::get<HistogramPoint>(metric->metric.points.at(0).value);
  EXPECT_EQ(point.count, 4u);
  EXPECT_DOUBLE_EQ(point.sum, 20020.0);
  EXPECT_DOUBLE_EQ(point.min, 3.0);
  EXPECT_DOUBLE_EQ(point.max, 20000.0);
  // The 15 boundaries make 16 buckets, the last one for values above 10000.
  const std::vector<double> bounds = {0,   5,   10,   25,   50,   75,   100,  250,
                                      500, 750, 1000, 2500, 5000, 7500, 10000};
  EXPECT_EQ(point.bounds, bounds);
  // (0,5]: 3; (5,10]: 7 and 10; above 10000: 20000.
  std::vector<std::uint64_t> expected(bounds.size() + 1, 0);
  // Each bucket includes its upper bound, so 10 counts in the (5,10] bucket at index 2 together
  // with 7.
  expected[1] = 1;
  expected[2] = 2;
  expected.back() = 1;
  EXPECT_EQ(point.bucket_counts, expected);
}

// An observable instrument that counts how often it was observed.
ObservableInstrumentDefinition CountingInstrument(std::string name, int& calls) {
  return {
      std::move(name), "{call}", "", InstrumentKind::kCounter, MeasurementType::kInt64, [&calls] {
        return std::vector<ObservedMeasurement>{{std::int64_t{++calls}, {}}};
      }};
}

TEST(MeterProvider, ObservableInstrumentsAddTheirPointsAtEachCollection) {
  Meter meter("test.sdk.observable");
  auto record = std::make_shared<Record>();
  auto options = Options("test.sdk.observable");
  int calls = 0;
  options.meters[0].observable_instruments.push_back(
      CountingInstrument("process.cpu.count", calls));
  options.meters[0].observable_instruments.push_back(
      {"broken", "", "", InstrumentKind::kCounter, MeasurementType::kInt64,
       []() -> std::vector<ObservedMeasurement> { throw std::runtime_error("a broken one"); }});
  MeterProvider provider(std::move(options), MakeExporter(record));

  ASSERT_TRUE(provider.ForceFlush(10s));
  ASSERT_TRUE(provider.ForceFlush(10s));
  std::lock_guard lock(record->mutex);
  ASSERT_EQ(record->batches.size(), 2u);
  // A failing instrument loses its own points only.
  ASSERT_EQ(record->batches[1].size(), 1u);
  const MetricExportData* second = Find(record->batches[1], "process.cpu.count");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->scope.name, "test.sdk.observable");
  EXPECT_EQ(std::get<std::int64_t>(second->metric.points.at(0).value), 2);
  // An observable instrument also gets a non-zero start time that is no later than its collection
  // time.
  EXPECT_NE(second->start_time_unix_nano, 0u);
  EXPECT_LE(second->start_time_unix_nano, second->time_unix_nano);
}

// Every export lists the meters in the order given, whatever the order in which their instruments
// were made or recorded, with a meter's observable instruments after its recorded ones.
TEST(MeterProvider, ExportsTheMetersInTheOrderGiven) {
  // The meters are constructed in the reverse of their listed order, and their instruments are
  // recorded out of creation order, so the export order cannot come from either.
  Meter last("test.sdk.order.last");
  Meter first("test.sdk.order.first");
  auto& late = last.CreateCounter<std::int64_t>("last.requests");
  auto& early = first.CreateCounter<std::int64_t>("first.requests");
  auto& second_of_first = first.CreateHistogram<double>("first.duration");
  int calls = 0;
  MeterProviderOptions options = Options("test.sdk.order.first");
  options.meters[0].observable_instruments.push_back(CountingInstrument("first.observed", calls));
  options.meters.push_back({.name = "test.sdk.order.observed",
                            .observable_instruments = {CountingInstrument("observed.a", calls),
                                                       CountingInstrument("observed.b", calls)}});
  // The idle meter has no instruments, and it adds nothing to the expected order.
  options.meters.push_back({.name = "test.sdk.order.idle", .observable_instruments = {}});
  options.meters.push_back({.name = "test.sdk.order.last", .observable_instruments = {}});
  auto record = std::make_shared<Record>();
  MeterProvider provider(std::move(options), MakeExporter(record));

  // The histogram is recorded before the counter, yet the counter, created first, is exported
  // first within its meter.
  late.Add(1);
  second_of_first.Record(2.5);
  early.Add(1);
  ASSERT_TRUE(provider.ForceFlush(10s));

  std::lock_guard lock(record->mutex);
  ASSERT_EQ(record->batches.size(), 1u);
  std::vector<std::pair<std::string, std::string>> order;
  for (const MetricExportData& data : record->batches[0])
    order.emplace_back(data.scope.name, data.metric.name);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"test.sdk.order.first", "first.requests"},
                       {"test.sdk.order.first", "first.duration"},
                       {"test.sdk.order.first", "first.observed"},
                       {"test.sdk.order.observed", "observed.a"},
                       {"test.sdk.order.observed", "observed.b"},
                       {"test.sdk.order.last", "last.requests"}}));
}

// Shutdown runs one final collection, so the 4 is exported without a flush.
TEST(MeterProvider, ShutdownExportsOnceMoreAndStopsListening) {
  Meter meter("test.sdk.final");
  auto& requests = meter.CreateCounter<std::int64_t>("requests_total");
  auto record = std::make_shared<Record>();
  MeterProvider provider(Options("test.sdk.final"), MakeExporter(record));
  requests.Add(4);

  EXPECT_TRUE(provider.Shutdown(10s));
  // After Shutdown the instruments report themselves disabled, and a further flush or shutdown
  // fails.
  EXPECT_FALSE(requests.Enabled());
  EXPECT_FALSE(provider.ForceFlush(1s));
  EXPECT_FALSE(provider.Shutdown(1s));

  std::lock_guard lock(record->mutex);
  ASSERT_EQ(record->batches.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(record->batches[0].at(0).metric.points.at(0).value), 4);
  // The final export comes before the exporter's shutdown, and each happens once.
  EXPECT_EQ(record->events, (std::vector<std::string>{"export", "shutdown"}));
}

TEST(MeterProvider, ShutdownReturnsInTimeWhenTheExporterHangs) {
  Meter meter("test.sdk.hang");
  auto& requests = meter.CreateCounter<std::int64_t>("requests_total");
  auto record = std::make_shared<Record>();
  MeterProvider provider(Options("test.sdk.hang"), MakeExporter(record));
  requests.Add(1);
  // The hold is set after the Add, so the final export that Shutdown starts hangs.
  record->hold = true;

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(provider.Shutdown(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->started, 1);
  // The hung export adds no event, and the exporter is still shut down within the 200 ms allowed.
  EXPECT_EQ(record->events, std::vector<std::string>{"shutdown"});
}

}  // namespace
}  // namespace tallwick::platform::telemetry::sdk
