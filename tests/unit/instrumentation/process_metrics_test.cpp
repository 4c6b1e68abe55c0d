// The process metrics read the kernel's figures for this process when collected.

#include "platform/telemetry/instrumentation/process_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace tallwick::platform::telemetry::instrumentation {
namespace {

// Reads the process figures once at rest, then again while the main thread spins and one extra
// thread is alive, expecting CPU time to grow and the thread count to rise by exactly one.
TEST(ProcessMetrics, FiguresArePlausibleAndFollowTheProcess) {
  const auto before = ReadProcessStats();
  ASSERT_TRUE(before);
  EXPECT_GT(before->resident_bytes, 0);
  // Every resident page is part of the mapped address space, so virtual size cannot be below
  // resident size.
  EXPECT_GE(before->virtual_bytes, before->resident_bytes);
  EXPECT_GE(before->threads, 1);

  // Burn some CPU and hold one more thread while reading again.
  std::atomic<bool> stop{false};
  // The extra thread sleeps in 1 ms steps until stop is set, so it exists during the second read
  // while costing little CPU.
  std::thread extra([&] {
    while (!stop.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // volatile keeps the loop from being optimised away, so the 50 ms of spinning really charges CPU
  // time to the process.
  volatile double sink = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < until)
    sink = sink + 1.0;
  // The second read comes before stop is set and the thread is joined, so the extra thread is
  // still counted.
  const auto during = ReadProcessStats();
  stop = true;
  extra.join();
  ASSERT_TRUE(during);
  EXPECT_GT(during->cpu_user_seconds + during->cpu_system_seconds,
            before->cpu_user_seconds + before->cpu_system_seconds);
  EXPECT_EQ(during->threads, before->threads + 1);
}

// The command name holds spaces and parentheses, so fields line up only when counting starts after
// the last closing parenthesis; field 20 is the thread count, 23 the virtual size and 24 the
// resident pages.
TEST(ProcessMetrics, StatLinesWithOddCommandNamesAreRead) {
  // Fields 3..24 after a command name holding spaces and parentheses.
  const std::string line =
      "4242 (a) b (c)) S 1 4242 4242 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 5 0 123 1048576 64 "
      "18446744073709551615\n";
  const auto stats = ParseProcStat(line, 4096);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->threads, 5);
  EXPECT_EQ(stats->virtual_bytes, 1048576);
  // Field 24 counts pages, so resident bytes are 64 times the page size passed in: 64 × 4096 =
  // 262144.
  EXPECT_EQ(stats->resident_bytes, 64 * 4096);
  // A line that stops before field 24, and an empty line, both yield no result rather than partial
  // figures.
  EXPECT_FALSE(ParseProcStat("4242 (cut short) S 1 2 3", 4096));
  EXPECT_FALSE(ParseProcStat("", 4096));
}

TEST(ProcessMetrics, DefinitionsObserveTheirValues) {
  std::map<std::string, ObservableInstrumentDefinition> byName;
  // Keying by name lets each definition be looked up regardless of the order they are returned in;
  // a duplicate name would be dropped by emplace and caught by the size check.
  for (auto& definition : ProcessInstrumentDefinitions())
    byName.emplace(definition.name, std::move(definition));
  ASSERT_EQ(byName.size(), 4u);

  const auto& cpu = byName.at("process.cpu.time");
  EXPECT_EQ(cpu.unit, "s");
  EXPECT_EQ(cpu.kind, InstrumentKind::kCounter);
  // A process that has just started may not have been charged a clock tick yet: work until it
  // is (the clock's resolution is a few milliseconds).
  auto modes = cpu.observe();
  volatile std::uint64_t work = 0;
  // After five seconds the loop gives up, so the failure is reported by the assertions below
  // instead of hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // modes[0] is the user-mode figure; the loop keeps working while it reads zero.
  while (!modes.empty() && std::get<double>(modes[0].value) <= 0.0 &&
         std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 1000000; ++i)
      work = work + static_cast<std::uint64_t>(i);
    modes = cpu.observe();
  }
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].tags, (std::vector<StoredTag>{{"cpu.mode", std::string("user")}}));
  EXPECT_EQ(modes[1].tags, (std::vector<StoredTag>{{"cpu.mode", std::string("system")}}));
  // Only user time is required to be positive, since the work above ran in user mode.
  EXPECT_GT(std::get<double>(modes[0].value), 0.0);

  const auto& memory = byName.at("process.memory.usage");
  EXPECT_EQ(memory.unit, "By");
  EXPECT_EQ(memory.kind, InstrumentKind::kUpDownCounter);
  // at(0) throws rather than reading past the end if the instrument returns no points.
  EXPECT_GT(std::get<std::int64_t>(memory.observe().at(0).value), 0);

  const auto& threads = byName.at("process.thread.count");
  EXPECT_EQ(threads.unit, "{thread}");
  EXPECT_GE(std::get<std::int64_t>(threads.observe().at(0).value), 1);
  // The virtual memory instrument is checked only for its unit; its value is not observed.
  EXPECT_EQ(byName.at("process.memory.virtual").unit, "By");
}

TEST(ProcessMetrics, CollectedAsOneCollectionsMetricsOfTheProcessMeter) {
  // The last two arguments are the start and end times in Unix nanoseconds, copied onto every
  // exported entry.
  const std::vector<MetricExportData> metrics =
      ObserveInstruments(kProcessMeterName, ProcessInstrumentDefinitions(), 100, 200);
  ASSERT_EQ(metrics.size(), 4u);
  for (const MetricExportData& data : metrics) {
    EXPECT_EQ(data.scope.name, kProcessMeterName);
    EXPECT_EQ(data.metric.meter_name, kProcessMeterName);
    EXPECT_EQ(data.start_time_unix_nano, 100u);
    EXPECT_EQ(data.time_unix_nano, 200u);
    EXPECT_FALSE(data.metric.points.empty()) << data.metric.name;
  }
  // Entries follow definition order: CPU time first, thread count last at index 3.
  const MetricExportData& cpu = metrics[0];
  EXPECT_EQ(cpu.metric.name, "process.cpu.time");
  EXPECT_EQ(cpu.metric.kind, InstrumentKind::kCounter);
  // CPU time is a double measurement and the thread count an int64 one, matching the variant
  // alternative each point holds.
  EXPECT_EQ(cpu.metric.type, MeasurementType::kDouble);
  ASSERT_EQ(cpu.metric.points.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<double>(cpu.metric.points[0].value));
  const MetricExportData& threads = metrics[3];
  EXPECT_EQ(threads.metric.name, "process.thread.count");
  EXPECT_EQ(threads.metric.kind, InstrumentKind::kUpDownCounter);
  EXPECT_EQ(threads.metric.type, MeasurementType::kInt64);
  EXPECT_GE(std::get<std::int64_t>(threads.metric.points.at(0).value), 1);
}

}  // namespace
}  // namespace tallwick::platform::telemetry::instrumentation
