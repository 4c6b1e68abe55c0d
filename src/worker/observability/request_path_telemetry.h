#pragma once

// What the forwarding providers take from the request path's instrumentation: the trace sources
// of the HTTP server, the HTTP client and the proxy engine; the meters of the process metrics
// (observable instruments), the HTTP server and the HTTP client, in that order; and, while a
// tracer provider listens, the server's health-check filter (no span for "/health" and below;
// metrics count every request).

#include "worker/host/otlp_telemetry_provider_factory.h"

namespace tallwick::worker::observability {

host::OtlpTelemetrySources RequestPathTelemetrySources();

}  // namespace tallwick::worker::observability
