#pragma once

// Follows the controller's forwarding switch (the applied bootstrap's
// Telemetry.EnableWorkerForwarding): while it is on, a tracer provider and a meter provider export
// the worker's traces and metrics over OTLP to the controller; while it is off, neither exists.
// The same switch drives the toggle that the gated log processor reads. Every change of the switch
// tears the providers down and, for "on", builds fresh ones. The first event after start always
// reconfigures; later ones only when the switch changes. A failed reconfiguration is logged and
// retried at the next event.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "models/bootstrap_models.h"
#include "platform/hosting/hosted_service.h"
#include "platform/logging/logger.h"
#include "platform/net/uri.h"
#include "worker/observability/telemetry_toggle.h"
#include "worker/state/runtime_state.h"

namespace tallwick::worker::observability {

// What a forwarding provider is built with.
struct ForwardingSettings {
  platform::net::Uri trace_endpoint;
  platform::net::Uri metric_endpoint;
  std::string service_name;
  std::optional<std::string> service_version;  // the program's four-part version, if it has one
  std::string instance_id;                     // service.instance.id: the worker's name
};

// A running tracer or meter provider. Shutdown exports what it holds within its own time limit
// and stops it; the destructor releases it.
class TelemetryProvider {
 public:
  virtual ~TelemetryProvider() = default;
  virtual void Shutdown() noexcept = 0;
};

// Builds the providers; the entry point's implementation wires the SDK, the instrumentations and
// the OTLP exporters over the "controller" client.
class TelemetryProviderFactory {
 public:
  virtual ~TelemetryProviderFactory() = default;
  virtual std::unique_ptr<TelemetryProvider> CreateTracerProvider(
      const ForwardingSettings& settings) = 0;
  virtual std::unique_ptr<TelemetryProvider> CreateMeterProvider(
      const ForwardingSettings& settings) = 0;
};

struct TelemetryPipelineOptions {
  platform::net::Uri controller_base_url;
  std::string region_code;
  std::string worker_name;
  std::optional<std::string> program_version{};
};

class TelemetryPipelineService final : public platform::hosting::HostedService {
 public:
  TelemetryPipelineService(state::RuntimeState& runtime, TelemetryPipelineOptions options,
                           TelemetryProviderFactory& factory, TelemetryToggle& toggle,
                           platform::logging::Logger logger);
  ~TelemetryPipelineService() override;

  std::string_view Name() const override { return "TelemetryPipelineService"; }
  boost::asio::awaitable<void> StartAsync(platform::async::CancellationToken cancellation) override;
  boost::asio::awaitable<void> StopAsync(platform::async::CancellationToken cancellation) override;

  // The event handler: runs on the thread that applied the bootstrap.
  void OnBootstrapApplied(const models::WorkerBootstrapModel& bootstrap);

  bool HasProviders() const;

 private:
  // Under mutex_.
  void ApplySwitch(const models::WorkerBootstrapModel& bootstrap);
  void Reconfigure(bool enabled);
  void DisposeProviders();

  state::RuntimeState& runtime_;
  const TelemetryPipelineOptions options_;
  TelemetryProviderFactory& factory_;
  TelemetryToggle& toggle_;
  platform::logging::Logger logger_;

  mutable std::mutex mutex_;  // serialises reconfigurations
  mutable std::mutex providers_mutex_;
  std::unique_ptr<TelemetryProvider> tracer_provider_;
  std::unique_ptr<TelemetryProvider> meter_provider_;
  bool last_enabled_ = false;
  bool configured_ = false;
  state::RuntimeState::Subscription subscription_;
};

}  // namespace tallwick::worker::observability
