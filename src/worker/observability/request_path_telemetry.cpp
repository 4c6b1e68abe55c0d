#include "worker/observability/request_path_telemetry.h"

#include <iterator>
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
  sources.trace_sources = {std::string(instrumentation::HttpServerInstrumentation::kName),
                           std::string(instrumentation::HttpClientInstrumentation::kName),
                           std::string(platform::proxy::kProxyActivitySourceName)};
  sources.meter_names = {std::string(instrumentation::HttpServerInstrumentation::kName),
                         std::string(instrumentation::HttpClientInstrumentation::kName)};
  sources.add_observables = [](platform::telemetry::sdk::MeterProvider& provider) {
    provider.AddObservableCallback([](const platform::telemetry::sdk::MetricCollectionTimes& times,
                                      std::vector<platform::telemetry::MetricExportData>& out) {
      std::vector<platform::telemetry::MetricExportData> process =
          instrumentation::CollectProcessMetrics(times.start_time_unix_nano, times.time_unix_nano);
      out.insert(out.end(), std::make_move_iterator(process.begin()),
                 std::make_move_iterator(process.end()));
    });
  };
  sources.on_tracing = [](bool tracing) {
    instrumentation::HttpServerInstrumentation::SetFilter(tracing ? RecordsServerSpan : nullptr);
  };
  return sources;
}

}  // namespace tallwick::worker::observability
