#pragma once

// The worker's filter of HTTP server spans: health probes hit the worker every few seconds and
// would bury the traces that matter, so a request whose path is "/health" or lies below it
// ("/health/live"), compared without regard to case, gets no span; "/healthz" and the rest do.
// The request-duration metrics count every request.

#include <string_view>

#include "platform/telemetry/instrumentation/http_server_instrumentation.h"

namespace tallwick::worker::observability {

bool IsHealthCheckPath(std::string_view path) noexcept;

// The filter the tracer provider sets (HttpServerInstrumentation::SetFilter): true records.
bool RecordsServerSpan(const platform::telemetry::instrumentation::ServerRequestInfo& request);

}  // namespace tallwick::worker::observability
