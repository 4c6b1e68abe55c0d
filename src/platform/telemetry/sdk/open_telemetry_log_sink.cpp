/*
 * Converts a logging record into OpenTelemetry log data and passes it to one processor.
 * ToLogRecordData fills the body, severity, category scope, typed attributes from the template's
 * values, exception attributes and the calling thread's current trace context. Write converts only
 * while the sink is not shut down and the processor reports itself enabled. Shutdown sets an
 * atomic flag once, so the processor's Shutdown runs at most once and later Write and Flush calls
 * do nothing.
 */
#include "platform/telemetry/sdk/open_telemetry_log_sink.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "platform/logging/log_record.h"
#include "platform/telemetry/activity.h"

namespace tallwick::platform::telemetry::sdk {

namespace {

// The whole text must parse: "42" gives 42, but "42 " or a value outside Number's range gives
// nullopt, and the caller then keeps the text.
template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

// The typed attribute value of a template's value; nullopt for a null, which has no attribute.
std::optional<StoredTagValue> AttributeValue(const logging::LogValue& value) {
  using logging::LogValueKind;
  switch (value.kind) {
    case LogValueKind::Null:
      return std::nullopt;
    case LogValueKind::Boolean:
      // Only the exact text "True" is true; "true" or any other text gives false.
      return StoredTagValue(value.text == "True");
    case LogValueKind::Integer:
      // An unsigned value beyond the signed range stays text.
      if (const auto number = ParseNumber<std::int64_t>(value.text)) return *number;
      break;
    case LogValueKind::Double:
      // Text that from_chars cannot consume entirely falls through and stays a string.
      if (const auto number = ParseNumber<double>(value.text)) return *number;
      break;
    case LogValueKind::String:
      break;
  }
  // Strings and unparsable numbers both end here as text attributes.
  return StoredTagValue(std::string(value.text));
}

// Linear scan over the attributes added so far, in the order they were added.
bool HasKey(const Attributes& attributes, std::string_view key) {
  return std::any_of(attributes.begin(), attributes.end(),
                     [key](const StoredTag& tag) { return tag.key == key; });
}

// Exceptions "A: x" wrapping "B: y" give the stacktrace "A: x\n ---> B: y".
void AddException(const logging::LogRecord& record, Attributes& attributes) {
  const auto exceptions = record.Exceptions();
  if (exceptions.empty()) return;
  // The chain, outermost first, each nested one introduced as its cause.
  std::string chain;
  for (std::size_t i = 0; i < exceptions.size(); ++i) {
    if (i > 0) chain.append("\n ---> ");
    chain.append(exceptions[i].type_name).append(": ").append(exceptions[i].message);
  }
  // Type and message are the outermost exception's; nested ones appear only in the chain.
  attributes.push_back({"exception.type", exceptions.front().type_name});
  attributes.push_back({"exception.message", exceptions.front().message});
  attributes.push_back({"exception.stacktrace", std::move(chain)});
}

}  // namespace

// None, and any value outside the listed enumerators, yields 0, the OpenTelemetry "unspecified"
// severity.
std::int32_t SeverityNumber(logging::LogLevel level) noexcept {
  switch (level) {
    case logging::LogLevel::Trace:
      return 1;
    case logging::LogLevel::Debug:
      return 5;
    case logging::LogLevel::Information:
      return 9;
    case logging::LogLevel::Warning:
      return 13;
    case logging::LogLevel::Error:
      return 17;
    case logging::LogLevel::Critical:
      return 21;
    case logging::LogLevel::None:
      break;
  }
  return 0;
}

LogRecordData ToLogRecordData(const logging::LogRecord& record) {
  LogRecordData data;
  data.scope.name = std::string(record.Category());
  data.time_unix_nano = ToUnixNanos(record.Timestamp());
  // The observed time is the record's own timestamp, not a separate clock reading.
  data.observed_time_unix_nano = data.time_unix_nano;
  data.severity_number = SeverityNumber(record.Level());
  data.severity_text = std::string(logging::ToString(record.Level()));
  data.body = std::string(record.Message());
  // The extra 3 leaves room for the exception type, message and stacktrace attributes.
  data.attributes.reserve(record.Values().size() + 3);
  for (const logging::LogValue& value : record.Values()) {
    // A name used twice in a template keeps its first value.
    if (HasKey(data.attributes, value.name)) continue;
    // A null value adds no attribute, but an earlier null still claims its name, because HasKey
    // only sees added attributes.
    if (auto attribute = AttributeValue(value)) {
      data.attributes.push_back({std::string(value.name), std::move(*attribute)});
    }
  }
  AddException(record, data.attributes);
  // With no current activity, the trace id, span id and flags keep their default values.
  if (const Activity* current = Activity::Current()) {
    data.trace_id = current->TraceId();
    data.span_id = current->SpanId();
    data.trace_flags = current->Context().trace_flags;
  }
  return data;
}

OpenTelemetryLogSink::OpenTelemetryLogSink(std::shared_ptr<LogRecordProcessor> processor,
                                           OpenTelemetryLogSinkOptions options)
    : processor_(std::move(processor)), options_(options) {}

void OpenTelemetryLogSink::Write(std::shared_ptr<const logging::LogRecord> record) {
  // The record is dropped before any conversion cost once the sink is shut down or the processor
  // is disabled.
  if (shut_down_.load(std::memory_order_relaxed) || !processor_->IsEnabled()) return;
  processor_->OnEnd(ToLogRecordData(*record));
}

void OpenTelemetryLogSink::Flush() {
  if (!shut_down_.load(std::memory_order_relaxed)) processor_->ForceFlush(options_.flush_timeout);
}

void OpenTelemetryLogSink::Shutdown() {
  // exchange returns the previous flag, so only the first caller reaches the processor's Shutdown.
  if (!shut_down_.exchange(true)) processor_->Shutdown(options_.shutdown_timeout);
}

}  // namespace tallwick::platform::telemetry::sdk
