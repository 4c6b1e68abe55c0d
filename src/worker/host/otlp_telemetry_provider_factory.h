#pragma once

// The forwarding providers as the worker builds them: a tracer provider over the worker's own
// trace source and the instrumentations' sources, and a meter provider over the worker's meter
// and then the instrumentations' meters, in that order in every export (process metrics read at
// each collection), both exporting over
// OTLP/HTTP with protobuf bodies to the controller through the "controller" client (mutual TLS
// with the worker's current certificate), with a resource of their own.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/http/client/http_client_factory.h"
#include "platform/logging/logger_factory.h"
#include "platform/net/uri.h"
#include "platform/telemetry/otlp/otlp_http_exporter.h"
#include "platform/telemetry/sdk/meter_provider.h"
#include "worker/observability/telemetry_pipeline_service.h"

namespace tallwick::worker::host {

// An OTLP exporter's settings for the controller: the endpoint as given, a "controller" client
// for every export, the OTLP default time-out, the telemetry implementation's own log category.
platform::telemetry::otlp::OtlpHttpExporterOptions ControllerExporterOptions(
    platform::http::client::HttpClientFactory& clients, platform::logging::LoggerFactory& logs,
    const platform::net::Uri& endpoint);

struct OtlpTelemetrySources {
  // Activity sources the tracer provider listens to.
  std::vector<std::string> trace_sources;
  // Meters the meter provider collects after the worker's own, in this order (their observable
  // instruments, the process metrics, with them).
  std::vector<platform::telemetry::sdk::CollectedMeter> meters;
  // Called with true once a tracer provider listens, and false once it stopped: turns the
  // instrumentations' per-request work (server spans, their filter) on and off.
  std::function<void(bool)> on_tracing;
};

class OtlpTelemetryProviderFactory final : public observability::TelemetryProviderFactory {
 public:
  // The providers' shut-down bound: what is queued is exported within it.
  static constexpr std::chrono::milliseconds kShutdownLimit{5000};

  OtlpTelemetryProviderFactory(platform::http::client::HttpClientFactory& clients,
                               platform::logging::LoggerFactory& logs,
                               OtlpTelemetrySources sources);

  std::unique_ptr<observability::TelemetryProvider> CreateTracerProvider(
      const observability::ForwardingSettings& settings) override;
  std::unique_ptr<observability::TelemetryProvider> CreateMeterProvider(
      const observability::ForwardingSettings& settings) override;

 private:
  platform::http::client::HttpClientFactory& clients_;
  platform::logging::LoggerFactory& logs_;
  const OtlpTelemetrySources sources_;
};

}  // namespace tallwick::worker::host
