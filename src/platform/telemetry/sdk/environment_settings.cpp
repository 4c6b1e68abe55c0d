/*
 * Turns environment variables into export durations. Text is trimmed of spaces and tabs, then read
 * as a whole positive number of milliseconds. If the variable is absent or the text fails to
 * parse, the caller's fallback is used. The span and log options differ only in which variable
 * sets the scheduled delay.
 */
#include "platform/telemetry/sdk/environment_settings.h"

#include <charconv>
#include <cstdint>

#include "platform/telemetry/sdk/resource.h"

namespace tallwick::platform::telemetry::sdk {

std::optional<std::chrono::milliseconds> ParseMilliseconds(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  std::int64_t value = 0;
  // from_chars stops at the first character that is not a digit, so the end check rejects text
  // such as "50ms". It also takes no leading plus sign, and a number too large for int64 comes
  // back as an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Zero and negatives are refused, so "0" or "-5" fall back to the default.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value <= 0)
    return std::nullopt;
  return std::chrono::milliseconds(value);
}

std::chrono::milliseconds DurationFromEnvironment(std::string_view variable,
                                                  std::chrono::milliseconds fallback) {
  const std::optional<std::string> value = ReadProcessEnvironment(variable);
  if (!value) return fallback;
  return ParseMilliseconds(*value).value_or(fallback);
}

std::chrono::milliseconds MetricExportIntervalFromEnvironment() {
  return DurationFromEnvironment(kMetricExportIntervalVariable, std::chrono::milliseconds(60000));
}

namespace {
BatchExportOptions BatchOptionsFromEnvironment(std::string_view delay_variable) {
  BatchExportOptions options;
  // The default delay is the fallback, so an unset variable keeps 5000 ms.
  options.scheduled_delay = DurationFromEnvironment(delay_variable, options.scheduled_delay);
  return options;
}
}  // namespace

BatchExportOptions SpanBatchOptionsFromEnvironment() {
  return BatchOptionsFromEnvironment(kSpanScheduleDelayVariable);
}

BatchExportOptions LogBatchOptionsFromEnvironment() {
  return BatchOptionsFromEnvironment(kLogScheduleDelayVariable);
}

}  // namespace tallwick::platform::telemetry::sdk
