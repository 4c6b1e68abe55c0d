/*
 * Turns each observable definition's current readings into one exported metric per definition,
 * stamped with the meter's scope and the collection's time window. A definition whose observe
 * throws or returns nothing adds no metric, so the result can be shorter than `definitions`.
 */
#include "platform/telemetry/observable_instrument.h"

namespace tallwick::platform::telemetry {

std::vector<MetricExportData> ObserveInstruments(
    std::string_view meter_name, std::span<const ObservableInstrumentDefinition> definitions,
    std::uint64_t start_time_unix_nano, std::uint64_t time_unix_nano) {
  std::vector<MetricExportData> metrics;
  for (const ObservableInstrumentDefinition& definition : definitions) {
    std::vector<ObservedMeasurement> values;
    try {
      values = definition.observe();
    } catch (...) {
      continue;  // a failing definition loses its own points only
    }
    if (values.empty()) continue;
    // The entry is appended only after the empty check, so no exported metric ever has zero
    // points.
    MetricExportData& data = metrics.emplace_back();
    data.scope.name = meter_name;
    data.start_time_unix_nano = start_time_unix_nano;
    data.time_unix_nano = time_unix_nano;
    data.metric.meter_name = meter_name;
    data.metric.name = definition.name;
    data.metric.unit = definition.unit;
    data.metric.description = definition.description;
    data.metric.kind = definition.kind;
    data.metric.type = definition.type;
    for (ObservedMeasurement& value : values) {
      MetricPoint& point = data.metric.points.emplace_back();
      point.tags = std::move(value.tags);
      // The visitor's parameter takes whichever alternative `value.value` holds, so an int64
      // reading stays an int64 and a double stays a double in the point.
      std::visit([&point](auto number) { point.value = number; }, value.value);
    }
  }
  return metrics;
}

}  // namespace tallwick::platform::telemetry
