/*
 * Reads and writes the W3C trace context fields on HTTP headers. Extraction makes one pass over
 * the fields, matching names case-insensitively. It keeps the single traceparent, joins the
 * non-empty tracestate values, and passes both to ActivityContext::TryParse. Injection replaces
 * both fields with the ones from a given context.
 */
#include "platform/telemetry/instrumentation/trace_context_propagation.h"

#include <string>

#include "platform/http/common/http_chars.h"

namespace tallwick::platform::telemetry::instrumentation {

namespace {
constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";
}  // namespace

std::optional<ActivityContext> ExtractTraceContext(const http::HttpHeaders& headers) {
  std::optional<std::string_view> traceparent;
  std::string trace_state;
  for (const auto& field : headers) {
    if (http::EqualsIgnoreCase(field.first, kTraceParent)) {
      // Two traceparents name two parents: neither is trusted.
      if (traceparent) return std::nullopt;
      traceparent = field.second;
    } else if (http::EqualsIgnoreCase(field.first, kTraceState) && !field.second.empty()) {
      // Values are joined in field order: "a=1" then "b=2" becomes "a=1,b=2". Empty values are
      // skipped above, so no stray comma appears.
      if (!trace_state.empty()) trace_state += ',';
      trace_state += field.second;
    }
  }
  if (!traceparent) return std::nullopt;
  std::optional<ActivityContext> context = ActivityContext::TryParse(*traceparent, trace_state);
  // A line that parses but gives an invalid context is treated the same as having no parent.
  if (context && !context->IsValid()) return std::nullopt;
  return context;
}

void InjectTraceContext(const ActivityContext& context, http::HttpHeaders& headers) {
  // Added as views: the headers copy them into storage they keep from earlier requests.
  const ActivityContext::TraceParentText traceparent = context.FormatTraceParent();
  // Removing before adding leaves exactly one traceparent, even when the headers are reused.
  headers.Remove(kTraceParent);
  headers.Add(kTraceParent, ActivityContext::View(traceparent));
  // Removed even when the context has no trace state, so an earlier tracestate is not sent with
  // this context.
  headers.Remove(kTraceState);
  if (!context.trace_state.empty()) headers.Add(kTraceState, std::string_view(context.trace_state));
}

}  // namespace tallwick::platform::telemetry::instrumentation
