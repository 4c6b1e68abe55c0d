/*
 * Builds the tracer and meter providers that forward to the controller. Each gets a resource from
 * ResourceFor and an OTLP exporter configured by ControllerExporterOptions, and is wrapped in a
 * ProviderHandle that the telemetry pipeline owns. Destroying the handle, or calling Shutdown on
 * it, stops the provider once, within kShutdownLimit. Only the tracer's handle is given
 * sources_.on_tracing, so only tracing switches the instrumentations' per-request work.
 */
#include "worker/host/otlp_telemetry_provider_factory.h"

#include "platform/telemetry/otlp/otlp_http_exporter.h"
#include "platform/telemetry/sdk/resource.h"
#include "platform/telemetry/sdk/tracer_provider.h"
#include "worker/host/controller_http_clients.h"
#include "worker/host/worker_telemetry.h"

namespace tallwick::worker::host {
namespace {

namespace sdk = platform::telemetry::sdk;
namespace otlp = platform::telemetry::otlp;

platform::telemetry::Resource ResourceFor(const observability::ForwardingSettings& settings) {
  // The SDK's defaults and the standard environment variables first; the service, then the
  // worker's name as its instance id, each taking precedence over what came before.
  sdk::ResourceBuilder builder = sdk::ResourceBuilder::CreateDefault();
  // The view points into `settings`, which outlives the AddService call that uses it.
  std::optional<std::string_view> version;
  if (settings.service_version) version = *settings.service_version;
  builder.AddService(settings.service_name, version);
  builder.AddAttribute("service.instance.id", settings.instance_id);
  return builder.Build();
}

// A running SDK provider as the pipeline holds it. `on_running` (may be empty) hears true once it
// runs and false before it shuts down.
template <typename Provider>
class ProviderHandle final : public observability::TelemetryProvider {
 public:
  ProviderHandle(std::unique_ptr<Provider> provider, std::function<void(bool)> on_running = {})
      : provider_(std::move(provider)), on_running_(std::move(on_running)) {
    if (on_running_) on_running_(true);
  }
  ~ProviderHandle() override { Shutdown(); }
  void Shutdown() noexcept override {
    // done_ makes Shutdown run once: an explicit Shutdown followed by the destructor stops the
    // provider and calls on_running_(false) a single time.
    if (done_) return;
    done_ = true;
    if (on_running_) on_running_(false);
    // Bounded by kShutdownLimit (5000 ms), so an unreachable endpoint cannot hold the stop for
    // longer.
    provider_->Shutdown(OtlpTelemetryProviderFactory::kShutdownLimit);
  }

 private:
  std::unique_ptr<Provider> provider_;
  std::function<void(bool)> on_running_;
  bool done_ = false;
};

}  // namespace

OtlpTelemetryProviderFactory::OtlpTelemetryProviderFactory(
    platform::http::client::HttpClientFactory& clients, platform::logging::LoggerFactory& logs,
    OtlpTelemetrySources sources)
    : clients_(clients), logs_(logs), sources_(std::move(sources)) {}

otlp::OtlpHttpExporterOptions ControllerExporterOptions(
    platform::http::client::HttpClientFactory& clients, platform::logging::LoggerFactory& logs,
    const platform::net::Uri& endpoint) {
  // The client lambda captures the factory by reference, so the factory must outlive every
  // exporter built from these options.
  return {.endpoint = endpoint,
          .http_client = [&clients] { return clients.CreateClient(kControllerClient); },
          .timeout = otlp::kDefaultOtlpExportTimeout,
          .logger = logs.CreateLogger(std::string(otlp::kOtlpLogCategory))};
}

std::unique_ptr<observability::TelemetryProvider>
OtlpTelemetryProviderFactory::CreateTracerProvider(
    const observability::ForwardingSettings& settings) {
  sdk::TracerProviderOptions options;
  options.resource = ResourceFor(settings);
  // The worker's own source comes first and the extra sources are appended after it; with
  // trace_sources {"A", "B"} the list is {kName, "A", "B"}.
  options.source_names = {std::string(WorkerTelemetry::kName)};
  options.source_names.insert(options.source_names.end(), sources_.trace_sources.begin(),
                              sources_.trace_sources.end());
  auto provider = std::make_unique<sdk::TracerProvider>(
      std::move(options), std::make_unique<otlp::OtlpSpanExporter>(
                              ControllerExporterOptions(clients_, logs_, settings.trace_endpoint)));
  // The handle calls on_tracing(true) in its constructor, so the instrumentations turn on only
  // once the provider exists.
  return std::make_unique<ProviderHandle<sdk::TracerProvider>>(std::move(provider),
                                                               sources_.on_tracing);
}

std::unique_ptr<observability::TelemetryProvider> OtlpTelemetryProviderFactory::CreateMeterProvider(
    const observability::ForwardingSettings& settings) {
  sdk::MeterProviderOptions options;
  options.resource = ResourceFor(settings);
  // The worker's own meter comes first, with no observable instruments, then sources_.meters in
  // their given order.
  options.meters = {{.name = std::string(WorkerTelemetry::kName), .observable_instruments = {}}};
  options.meters.insert(options.meters.end(), sources_.meters.begin(), sources_.meters.end());
  auto provider = std::make_unique<sdk::MeterProvider>(
      std::move(options), std::make_unique<otlp::OtlpMetricExporter>(ControllerExporterOptions(
                              clients_, logs_, settings.metric_endpoint)));
  // No on_running callback here: a running meter provider does not switch the per-request
  // instrumentation.
  return std::make_unique<ProviderHandle<sdk::MeterProvider>>(std::move(provider));
}

}  // namespace tallwick::worker::host
