#pragma once

// The process's own metrics after the OpenTelemetry process conventions: CPU time by mode,
// resident and virtual memory, thread count. They are observable instruments: nothing runs until a
// metric reader collects, and then each definition's observe function reads the kernel's figures
// once (getrusage, /proc/self/stat). A meter provider takes them as the observable instruments of
// the meter kProcessMeterName.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/telemetry/observable_instrument.h"

namespace tallwick::platform::telemetry::instrumentation {

inline constexpr std::string_view kProcessMeterName = "Tallwick.Platform.Process";

struct ProcessStats {
  double cpu_user_seconds = 0;
  double cpu_system_seconds = 0;
  std::int64_t resident_bytes = 0;
  std::int64_t virtual_bytes = 0;
  std::int64_t threads = 0;
};

// The kernel's figures for this process now; nothing when they cannot be read.
std::optional<ProcessStats> ReadProcessStats();
// The fields of a /proc/<pid>/stat line that ProcessStats takes (threads, virtual and resident
// size), for a page size; nothing for a line that is not one.
std::optional<ProcessStats> ParseProcStat(std::string_view line, std::int64_t page_size);

// process.cpu.time (s, counter, cpu.mode user|system), process.memory.usage (By),
// process.memory.virtual (By), process.thread.count ({thread}); the last three up-down counters.
std::vector<ObservableInstrumentDefinition> ProcessInstrumentDefinitions();

}  // namespace tallwick::platform::telemetry::instrumentation
