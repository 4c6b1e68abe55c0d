/*
 * Lists the request path's telemetry sources for the OTLP providers: three trace sources, three
 * meters, and a tracing callback. The callback keeps the health-check span filter in step with
 * whether a tracer provider is listening.
 */
#include "worker/observability/request_path_telemetry.h"

#include <string>

#include "platform/proxy/forwarding_telemetry.h"
#include "platform/telemetry/instrumentation/http_client_instrumentation.h"
#include "platform/telemetry/instrumentation/http_server_instrumentation.h"
#include "platform/telemetry/instrumentation/process_metrics.h"
#include "worker/observability/health_check_filter.h"

namespace tallwick::worker::observability {

namespace instrumentation = platform::telemetry::instrumentation;

host::OtlpTelemetrySources RequestPathTelemetrySources() {
  host::OtlpTelemetrySources sources;
  // The names of the HTTP server, the HTTP client and the proxy engine, whose spans the tracer
  // provider listens to.
  sources.trace_sources = {std::string(instrumentation::HttpServerInstrumentation::kName),
                           std::string(instrumentation::HttpClientInstrumentation::kName),
                           std::string(platform::proxy::kProxyActivitySourceName)};
  // The runtime's (process) metrics, then the HTTP server's and the HTTP client's.
  sources.meters = {
      {.name = std::string(instrumentation::kProcessMeterName),
       .observable_instruments = instrumentation::ProcessInstrumentDefinitions()},
      {.name = std::string(instrumentation::HttpServerInstrumentation::kName),
       .observable_instruments = {}},
      {.name = std::string(instrumentation::HttpClientInstrumentation::kName),
       .observable_instruments = {}},
  };
  // When tracing starts, the health-check filter goes in; when it stops, nullptr is passed in its
  // place. Metrics are not affected either way.
  sources.on_tracing = [](bool tracing) {
    instrumentation::HttpServerInstrumentation::SetFilter(tracing ? RecordsServerSpan : nullptr);
  };
  return sources;
}

}  // namespace tallwick::worker::observability
