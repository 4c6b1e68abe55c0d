#pragma once

// Observable instruments: nothing is recorded between collections; at each collection the reader
// calls every definition's observe function once and exports what it returns as the definition's
// points (cumulative values such as CPU time, or current ones such as memory in use). A meter
// provider takes them per meter (sdk::CollectedMeter), so they are exported at their meter's place.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/telemetry/export_data.h"
#include "platform/telemetry/instrument.h"
#include "platform/telemetry/tag.h"

namespace tallwick::platform::telemetry {

struct ObservedMeasurement {
  std::variant<std::int64_t, double> value;
  std::vector<StoredTag> tags;
};

struct ObservableInstrumentDefinition {
  std::string name;
  std::string unit;
  std::string description;
  InstrumentKind kind;  // kCounter or kUpDownCounter
  MeasurementType type;
  // The current values, one per tag set; empty when they cannot be read.
  std::function<std::vector<ObservedMeasurement>()> observe;
};

// The definitions observed now, in their order, as the metrics of meter `meter_name` in one
// collection covering `start_time_unix_nano` to `time_unix_nano` (nanoseconds since the Unix
// epoch). A definition that observes nothing or throws is left out; the others are kept.
std::vector<MetricExportData> ObserveInstruments(
    std::string_view meter_name, std::span<const ObservableInstrumentDefinition> definitions,
    std::uint64_t start_time_unix_nano, std::uint64_t time_unix_nano);

}  // namespace tallwick::platform::telemetry
