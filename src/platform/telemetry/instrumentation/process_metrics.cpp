/*
 * Reads this process's thread count, virtual size and resident size from /proc/self/stat, and its
 * user and system CPU time from getrusage, and offers them as four observable instruments. Each
 * observe function calls ReadProcessStats afresh and picks out its own figures, so each
 * observation does its own read of the kernel. When a read fails, that observation yields no
 * measurements rather than zeros. ParseProcStat takes the line and the page size as arguments and
 * does no reading itself.
 */
#include "platform/telemetry/instrumentation/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>

namespace tallwick::platform::telemetry::instrumentation {

namespace {

// A timeval of 3 s and 250000 µs gives 3.25.
double Seconds(const timeval& time) noexcept {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// The field after `count` more spaces, as a number.
std::optional<std::int64_t> FieldAfter(std::string_view& rest, int count) noexcept {
  // Each pass drops everything up to and including the next space. `rest` is left at the start of
  // the parsed field, not past it, so the next call counts its spaces from that field.
  for (int i = 0; i < count; ++i) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The number must run to the end of the view or stop at a space or newline, so a field such as
  // "12x" is rejected.
  if (error != std::errc() || (end != rest.data() + rest.size() && *end != ' ' && *end != '\n'))
    return std::nullopt;
  return value;
}

std::vector<ObservedMeasurement> One(std::int64_t value) {
  std::vector<ObservedMeasurement> values;
  values.push_back({value, {}});
  return values;
}

template <typename Pick>
std::function<std::vector<ObservedMeasurement>()> Observe(Pick pick) {
  return [pick] {
    const std::optional<ProcessStats> stats = ReadProcessStats();
    return stats ? pick(*stats) : std::vector<ObservedMeasurement>{};
  };
}

}  // namespace

std::optional<ProcessStats> ParseProcStat(std::string_view line, std::int64_t page_size) {
  // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so count from the
  // last ")". Field 3 (state) follows it; threads are field 20, vsize 23, rss 24.
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 > line.size()) return std::nullopt;
  std::string_view rest = line.substr(close + 2);  // at field 3
  // Counting from field 3, 17 spaces reach field 20. Because rest stays on field 20, 3 more spaces
  // reach 23 and 1 more reaches 24.
  const auto threads = FieldAfter(rest, 17);
  const auto vsize = FieldAfter(rest, 3);
  const auto rss = FieldAfter(rest, 1);
  if (!threads || !vsize || !rss) return std::nullopt;
  ProcessStats stats;
  stats.threads = *threads;
  stats.virtual_bytes = *vsize;
  // The stat line gives the resident size in pages: 1000 pages of 4096 bytes are 4096000 bytes.
  stats.resident_bytes = *rss * page_size;
  return stats;
}

std::optional<ProcessStats> ReadProcessStats() {
  std::ifstream file("/proc/self/stat");
  // A file that cannot be opened yields an empty line, which ParseProcStat rejects because it has
  // no ")".
  const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::optional<ProcessStats> stats = ParseProcStat(line, sysconf(_SC_PAGESIZE));
  rusage usage{};
  // Either failure drops the whole result, so an observer never sees half-filled stats.
  if (!stats || getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  stats->cpu_user_seconds = Seconds(usage.ru_utime);
  stats->cpu_system_seconds = Seconds(usage.ru_stime);
  return stats;
}

std::vector<ObservableInstrumentDefinition> ProcessInstrumentDefinitions() {
  std::vector<ObservableInstrumentDefinition> definitions;
  definitions.push_back(
      {"process.cpu.time", "s", "Total CPU seconds broken down by mode.", InstrumentKind::kCounter,
       MeasurementType::kDouble, Observe([](const ProcessStats& stats) {
         std::vector<ObservedMeasurement> values;
         values.push_back({stats.cpu_user_seconds, {{"cpu.mode", std::string("user")}}});
         values.push_back({stats.cpu_system_seconds, {{"cpu.mode", std::string("system")}}});
         return values;
       })});
  definitions.push_back(
      {"process.memory.usage", "By", "The amount of physical memory in use.",
       InstrumentKind::kUpDownCounter, MeasurementType::kInt64,
       Observe([](const ProcessStats& stats) { return One(stats.resident_bytes); })});
  definitions.push_back(
      {"process.memory.virtual", "By", "The amount of committed virtual memory.",
       InstrumentKind::kUpDownCounter, MeasurementType::kInt64,
       Observe([](const ProcessStats& stats) { return One(stats.virtual_bytes); })});
  definitions.push_back({"process.thread.count", "{thread}", "Process threads count.",
                         InstrumentKind::kUpDownCounter, MeasurementType::kInt64,
                         Observe([](const ProcessStats& stats) { return One(stats.threads); })});
  return definitions;
}

}  // namespace tallwick::platform::telemetry::instrumentation
