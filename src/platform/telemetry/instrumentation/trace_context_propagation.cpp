#include "platform/telemetry/instrumentation/trace_context_propagation.h"

#include <string>

#include "platform/http/common/http_chars.h"

namespace tallwick::platform::telemetry::instrumentation {

namespace {
constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";
}  // namespace

std::optional<ActivityContext> ExtractTraceContext(const http::HttpHeaders& headers) {
  return ExtractTraceContext(headers, {}, nullptr);
}

std::optional<ActivityContext> ExtractTraceContext(const http::HttpHeaders& headers,
                                                   std::string_view also_name,
                                                   std::optional<std::string_view>* also_value) {
  std::optional<std::string_view> traceparent;
  // One tracestate field is read in place; only several are joined into `joined`.
  std::string_view trace_state;
  std::string joined;
  bool repeated = false;
  for (const auto& field : headers) {
    if (http::EqualsIgnoreCase(field.first, kTraceParent)) {
      // Two traceparents name two parents: neither is trusted.
      if (traceparent) {
        if (!also_value) return std::nullopt;
        repeated = true;
      }
      traceparent = field.second;
    } else if (http::EqualsIgnoreCase(field.first, kTraceState) && !field.second.empty()) {
      if (trace_state.empty()) {
        trace_state = field.second;
      } else {
        if (joined.empty()) joined = trace_state;
        joined += ',';
        joined += field.second;
        trace_state = joined;
      }
    } else if (also_value && !*also_value && http::EqualsIgnoreCase(field.first, also_name)) {
      *also_value = field.second;
    }
  }
  if (!traceparent || repeated) return std::nullopt;
  std::optional<ActivityContext> context = ActivityContext::TryParse(*traceparent, trace_state);
  if (context && !context->IsValid()) return std::nullopt;
  return context;
}

void InjectTraceContext(const ActivityContext& context, http::HttpHeaders& headers) {
  // Added as views: the headers copy them into storage they keep from earlier requests.
  const ActivityContext::TraceParentText traceparent = context.FormatTraceParent();
  // One pass over the fields for both names.
  headers.RemoveIf([](std::string_view name, std::string_view) {
    return http::EqualsIgnoreCase(name, kTraceParent) || http::EqualsIgnoreCase(name, kTraceState);
  });
  headers.Add(kTraceParent, ActivityContext::View(traceparent));
  if (!context.trace_state.empty()) headers.Add(kTraceState, std::string_view(context.trace_state));
}

}  // namespace tallwick::platform::telemetry::instrumentation
