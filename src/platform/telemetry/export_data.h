#pragma once

// What the telemetry pipeline hands to an exporter: finished spans, collected metrics and log
// records, each as a plain value that owns its text, plus the resource that describes the
// process. The processors (batching, periodic collection) produce these; the exporters (OTLP over
// HTTP) encode them. Nothing here refers back to a live Activity, instrument or logger.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/telemetry/activity.h"
#include "platform/telemetry/activity_context.h"
#include "platform/telemetry/in_memory_metric_collector.h"
#include "platform/telemetry/tag.h"

namespace tallwick::platform::telemetry {

// Attributes in the order they were set; keys are unique.
using Attributes = std::vector<StoredTag>;

// The entity that produces the telemetry: service.name, service.instance.id, telemetry.sdk.*.
struct Resource {
  Attributes attributes;
};

// A scope's name or version: its own text, or a view of text its producer keeps for as long as
// the data may be read (the tracer provider's copy of each source's name, which every span of the
// source would otherwise copy). Moves keep a view a view; a copy always owns its text, so what an
// exporter copies out of a batch stays valid after the producer has gone.
class ScopeText {
 public:
  ScopeText() = default;
  ScopeText(const char* text) : owned_(text) {}
  ScopeText(std::string_view text) : owned_(text) {}
  ScopeText(std::string text) noexcept : owned_(std::move(text)) {}
  // Views `text`, which must outlive this value and the values it is moved to.
  static ScopeText Borrowed(std::string_view text) noexcept {
    ScopeText borrowed;
    borrowed.borrowed_ = text.data() ? text : std::string_view("");
    return borrowed;
  }
  ScopeText(const ScopeText& other) : owned_(other.View()) {}
  ScopeText& operator=(const ScopeText& other) {
    if (this != &other) {
      owned_.assign(other.View());
      borrowed_ = {};
    }
    return *this;
  }
  ScopeText(ScopeText&&) noexcept = default;
  ScopeText& operator=(ScopeText&&) noexcept = default;
  ~ScopeText() = default;

  std::string_view View() const noexcept { return borrowed_.data() ? borrowed_ : owned_; }
  operator std::string_view() const noexcept { return View(); }
  bool empty() const noexcept { return View().empty(); }

 private:
  std::string owned_;
  std::string_view borrowed_;
};

namespace detail {
template <typename A, typename B>
concept ScopeTextComparison =
    (std::same_as<A, ScopeText> || std::same_as<B, ScopeText>)&&std::is_convertible_v<
        const A&, std::string_view>&& std::is_convertible_v<const B&, std::string_view>;
}  // namespace detail

// Scope texts compare by their text, with each other and with strings.
template <typename A, typename B>
requires detail::ScopeTextComparison<A, B>
bool operator==(const A& a, const B& b) noexcept {
  const std::string_view left(a);
  const std::string_view right(b);
  // Views of the same kept text (the spans of one source) are equal without a look at it.
  return left.size() == right.size() && (left.data() == right.data() || left.compare(right) == 0);
}

// The library that produced a signal: an activity source's or meter's name (a logger's category
// for log records) and its version.
struct InstrumentationScope {
  ScopeText name;
  ScopeText version;

  friend bool operator==(const InstrumentationScope&, const InstrumentationScope&) = default;
};

// Times are nanoseconds since the Unix epoch.
struct SpanData {
  InstrumentationScope scope;
  ActivityTraceId trace_id;
  ActivitySpanId span_id;
  ActivitySpanId parent_span_id;  // empty for a root span
  std::string trace_state;
  ActivityTraceFlags trace_flags = ActivityTraceFlags::kNone;
  std::string name;
  ActivityKind kind = ActivityKind::kInternal;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t end_time_unix_nano = 0;
  Attributes attributes;
  ActivityStatusCode status = ActivityStatusCode::kUnset;
  std::string status_message;  // only with kError
};

// One instrument's points at one collection. Temporality is cumulative: every point covers the
// time from start_time_unix_nano (when the reader began collecting) to time_unix_nano (this
// collection). Counters are monotonic sums; histograms carry explicit bounds.
struct MetricExportData {
  InstrumentationScope scope;  // the meter
  MetricData metric;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t time_unix_nano = 0;
};

// Severity numbers of the OpenTelemetry log data model (1-24): Trace 1, Debug 5, Info 9,
// Warn 13, Error 17, Fatal 21.
struct LogRecordData {
  InstrumentationScope scope;  // name: the logger's category
  std::uint64_t time_unix_nano = 0;
  std::uint64_t observed_time_unix_nano = 0;
  std::int32_t severity_number = 0;
  std::string severity_text;  // "Information", "Warning", ...
  std::string body;           // the formatted message
  Attributes attributes;      // the template's named values, then exception.* when one is attached
  ActivityTraceId trace_id;   // empty outside a span
  ActivitySpanId span_id;
  ActivityTraceFlags trace_flags = ActivityTraceFlags::kNone;
};

std::uint64_t ToUnixNanos(std::chrono::system_clock::time_point time) noexcept;

}  // namespace tallwick::platform::telemetry
