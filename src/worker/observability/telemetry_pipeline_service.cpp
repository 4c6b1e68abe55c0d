/*
 * Turns the controller's forwarding switch into running telemetry. It subscribes at start and
 * applies the current bootstrap. Each change then passes through ApplySwitch under mutex_, which
 * tears the providers down and sets the shared toggle. When the switch is on, it then builds a
 * tracer provider and a meter provider from the controller URL, region, version and worker name.
 * The providers are swapped in and out under providers_mutex_ so that HasProviders can read them
 * at any time.
 */
#include "worker/observability/telemetry_pipeline_service.h"

#include <exception>

#include "worker/observability/telemetry_endpoints.h"

namespace tallwick::worker::observability {

TelemetryPipelineService::TelemetryPipelineService(state::RuntimeState& runtime,
                                                   TelemetryPipelineOptions options,
                                                   TelemetryProviderFactory& factory,
                                                   TelemetryToggle& toggle,
                                                   platform::logging::Logger logger)
    : runtime_(runtime),
      options_(std::move(options)),
      factory_(factory),
      toggle_(toggle),
      logger_(std::move(logger)) {}

TelemetryPipelineService::~TelemetryPipelineService() {
  // Ends the subscription first, then shuts down any providers still held.
  subscription_.Reset();
  DisposeProviders();
}

boost::asio::awaitable<void> TelemetryPipelineService::StartAsync(
    platform::async::CancellationToken /*cancellation*/) {
  // Subscribed before the current snapshot is read, so that no apply completing meanwhile is
  // missed.
  subscription_ = runtime_.SubscribeBootstrapApplied(
      [this](const models::WorkerBootstrapModel& bootstrap) { OnBootstrapApplied(bootstrap); });
  {
    // The snapshot is read under the lock: an event for a later apply either is already seen
    // here or runs after this, so the latest switch is the one left in force.
    const std::lock_guard lock(mutex_);
    // With no bootstrap applied yet nothing happens here: the toggle keeps its value and the first
    // event configures.
    if (const auto current = runtime_.Current()->Bootstrap) ApplySwitch(*current);
  }
  co_return;
}

boost::asio::awaitable<void> TelemetryPipelineService::StopAsync(
    platform::async::CancellationToken /*cancellation*/) {
  // The subscription is ended before the providers are disposed, so no event handled through the
  // subscription can rebuild them afterwards.
  subscription_.Reset();
  DisposeProviders();
  co_return;
}

void TelemetryPipelineService::OnBootstrapApplied(const models::WorkerBootstrapModel& bootstrap) {
  const std::lock_guard lock(mutex_);
  ApplySwitch(bootstrap);
}

void TelemetryPipelineService::ApplySwitch(const models::WorkerBootstrapModel& bootstrap) {
  // A bootstrap without a Telemetry section counts as off.
  const bool enabled = bootstrap.Telemetry && bootstrap.Telemetry->EnableWorkerForwarding;
  // Example: once configured with off, another off event returns here; an on event goes on to
  // reconfigure.
  if (configured_ && last_enabled_ == enabled) return;
  try {
    Reconfigure(enabled);
    last_enabled_ = enabled;
    configured_ = true;
  } catch (const std::exception&) {
    logger_.LogWarning(std::current_exception(),
                       "Failed to reconfigure telemetry pipeline; previous state retained.");
  }
}

void TelemetryPipelineService::Reconfigure(bool enabled) {
  // Old providers go before new ones are built, so two providers for the same signal never run
  // together.
  DisposeProviders();
  // The toggle is written before the providers are built, so log forwarding follows the switch
  // even if building a provider throws below.
  toggle_.SetEnabled(enabled);
  if (!enabled) {
    logger_.LogInformation(
        "Telemetry pipeline reconfigured: forwarding disabled (providers torn down).");
    return;
  }
  ForwardingSettings settings{
      .trace_endpoint = BuildSignalUri(options_.controller_base_url, "traces"),
      .metric_endpoint = BuildSignalUri(options_.controller_base_url, "metrics"),
      .service_name = BuildServiceName(options_.region_code),
      .service_version = options_.program_version,
      .instance_id = options_.worker_name,
  };
  std::unique_ptr<TelemetryProvider> tracer = factory_.CreateTracerProvider(settings);
  {
    // The tracer is stored before the meter is built. If CreateMeterProvider throws, the tracer
    // stays in place and HasProviders reports true.
    const std::lock_guard providers(providers_mutex_);
    tracer_provider_ = std::move(tracer);
  }
  std::unique_ptr<TelemetryProvider> meter = factory_.CreateMeterProvider(settings);
  {
    const std::lock_guard providers(providers_mutex_);
    meter_provider_ = std::move(meter);
  }
  logger_.LogInformation(
      "Telemetry pipeline reconfigured: forwarding enabled \xE2\x86\x92 {TraceEndpoint} / "
      "{MetricsEndpoint}.",
      settings.trace_endpoint.ToString(), settings.metric_endpoint.ToString());
}

// The providers are moved out under the lock and shut down after it is released. Shutdown can take
// its export time limit, and HasProviders must not wait for it.
void TelemetryPipelineService::DisposeProviders() {
  std::unique_ptr<TelemetryProvider> tracer;
  std::unique_ptr<TelemetryProvider> meter;
  {
    const std::lock_guard providers(providers_mutex_);
    tracer = std::move(tracer_provider_);
    meter = std::move(meter_provider_);
  }
  if (tracer) tracer->Shutdown();
  if (meter) meter->Shutdown();
}

// True while either provider is held, including the time between the tracer being stored and the
// meter being built.
bool TelemetryPipelineService::HasProviders() const {
  const std::lock_guard providers(providers_mutex_);
  return tracer_provider_ || meter_provider_;
}

}  // namespace tallwick::worker::observability
