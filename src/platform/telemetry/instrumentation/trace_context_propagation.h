#pragma once

// W3C Trace Context over HTTP fields: the parent a request brings (traceparent, tracestate) and
// the context a request sends on.

#include <optional>
#include <string_view>

#include "platform/http/common/http_headers.h"
#include "platform/telemetry/activity_context.h"

namespace tallwick::platform::telemetry::instrumentation {

// The remote parent of a request: its one traceparent field when it is valid, with its
// tracestate fields (several joined with ","); nothing for a missing, repeated or malformed
// traceparent.
std::optional<ActivityContext> ExtractTraceContext(const http::HttpHeaders& headers);
// The same, and in the same pass over the fields the first value of `also_name` into
// `also_value` (left as it is when there is none or it was already set), for a caller that wants
// one more field and should not scan the fields twice.
std::optional<ActivityContext> ExtractTraceContext(const http::HttpHeaders& headers,
                                                   std::string_view also_name,
                                                   std::optional<std::string_view>* also_value);

// Sets traceparent to `context` and tracestate to its trace state, replacing the fields that
// were there (a tracestate is removed when the context has none).
void InjectTraceContext(const ActivityContext& context, http::HttpHeaders& headers);

}  // namespace tallwick::platform::telemetry::instrumentation
