#include "worker/host/program.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <memory>

#include "platform/config/configuration.h"
#include "platform/config/host_configuration.h"
#include "platform/core/clock.h"
#include "platform/core/errors.h"
#include "platform/core/guid.h"
#include "platform/hosting/host.h"
#include "platform/http/client/http_client_factory.h"
#include "platform/logging/console_sink.h"
#include "platform/logging/logger_factory.h"
#include "platform/telemetry/otlp/otlp_http_exporter.h"
#include "platform/telemetry/sdk/open_telemetry_log_sink.h"
#include "platform/telemetry/sdk/resource.h"
#include "worker/frontend/worker_default_certificate_provider.h"
#include "worker/host/controller_http_clients.h"
#include "worker/host/log_export_decision.h"
#include "worker/host/logging_setup.h"
#include "worker/host/otlp_telemetry_provider_factory.h"
#include "worker/host/worker_bootstrap_resolver.h"
#include "worker/host/worker_data_plane.h"
#include "worker/host/worker_options.h"
#include "worker/observability/access_log_channel.h"
#include "worker/observability/access_log_shipper.h"
#include "worker/observability/gated_batch_log_processor.h"
#include "worker/observability/request_path_telemetry.h"
#include "worker/observability/telemetry_pipeline_service.h"
#include "worker/observability/telemetry_toggle.h"
#include "worker/security/ca_trust_store.h"
#include "worker/security/worker_certificate_renewal_service.h"
#include "worker/security/worker_certificate_store.h"
#include "worker/security/worker_enrollment_service.h"
#include "worker/security/worker_identity_store.h"
#include "worker/state/runtime_state.h"
#include "worker/sync/worker_bootstrap_service.h"

namespace tallwick::worker::host {
namespace {

namespace logging = platform::logging;
namespace client = platform::http::client;

// The shared services, created in their fixed order and destroyed in reverse. Those that read the
// resolved options are made once provisioning has resolved them.
struct Services {
  explicit Services(logging::LoggerFactory& factory) : logs(factory) {}

  logging::LoggerFactory& logs;
  state::RuntimeState runtime_state;
  observability::TelemetryToggle telemetry_toggle;
  platform::SystemClock clock;
  WorkerOptions bound_options;
  std::unique_ptr<security::WorkerIdentityStore> identity_store;
  std::unique_ptr<WorkerBootstrapResolver> resolver;
  std::shared_ptr<const ResolvedWorkerOptions> resolved_options;
  std::unique_ptr<security::WorkerCertificateStore> certificate_store;
  std::unique_ptr<security::CaTrustStore> trust_store;
  std::unique_ptr<security::WorkerEnrollmentService> enrollment;
  client::HttpClientFactory http_clients;
  std::shared_ptr<security::WorkerCertificateRenewalService> renewal;
  std::unique_ptr<frontend::WorkerDefaultCertificateProvider> default_certificate;
  observability::AccessLogChannel access_log;
  std::shared_ptr<observability::AccessLogShipper> access_log_shipper;
  std::unique_ptr<WorkerDataPlane> data_plane;
  std::shared_ptr<sync::WorkerBootstrapService> synchronisation;
  std::unique_ptr<OtlpTelemetryProviderFactory> telemetry_providers;
  std::shared_ptr<observability::TelemetryPipelineService> telemetry_pipeline;
};

namespace telemetry = platform::telemetry;

// Log export over OTLP, when the join-bundle file names a controller: one OpenTelemetry sink
// whose one processor passes records on only while the controller's forwarding switch is on.
// The HTTP client's and the telemetry implementation's own categories reach it only from Warning
// up. Null without such a file.
// Shuts the log export down when the entry point leaves the scope that owns the services.
struct LogExport {
  explicit LogExport(std::shared_ptr<telemetry::sdk::OpenTelemetryLogSink> export_sink)
      : sink(std::move(export_sink)) {}
  LogExport(const LogExport&) = delete;
  LogExport& operator=(const LogExport&) = delete;
  ~LogExport() {
    if (sink) sink->Shutdown();
  }
  const std::shared_ptr<telemetry::sdk::OpenTelemetryLogSink> sink;
};

std::shared_ptr<telemetry::sdk::OpenTelemetryLogSink> WireLogExport(
    Services& s, const platform::config::Configuration& config) {
  const std::optional<platform::net::Uri> endpoint = DecideLogExportEndpoint(config);
  if (!endpoint) return nullptr;
  telemetry::sdk::ResourceBuilder resource = telemetry::sdk::ResourceBuilder::CreateDefault();
  resource.AddService("tallwick-worker", std::nullopt,
                      platform::Guid::NewGuid().ToString());  // a new instance id per process
  auto make_exporter = [&s,
                        endpoint = *endpoint]() -> std::unique_ptr<telemetry::LogRecordExporter> {
    return std::make_unique<telemetry::otlp::OtlpLogRecordExporter>(
        ControllerExporterOptions(s.http_clients, s.logs, endpoint));
  };
  // Shut down within the providers' bound: an endpoint that never answers must not hold the
  // process's stop for the batching processor's whole export time-out.
  auto sink = std::make_shared<telemetry::sdk::OpenTelemetryLogSink>(
      std::make_shared<observability::GatedBatchLogProcessor>(std::move(make_exporter),
                                                              resource.Build(), s.telemetry_toggle),
      telemetry::sdk::OpenTelemetryLogSinkOptions{
          .flush_timeout = OtlpTelemetryProviderFactory::kShutdownLimit,
          .shutdown_timeout = OtlpTelemetryProviderFactory::kShutdownLimit});
  s.logs.AddSink(
      sink, {{"Tallwick.Platform.Http.Client", logging::LogLevel::Warning},
             {std::string(telemetry::sdk::kTelemetryCategoryPrefix), logging::LogLevel::Warning}});
  return sink;
}

// Binds the options and resolves provisioning. Errors an operator must fix come out as
// InvalidOperationError.
void EnsureProvisioned(Services& s, const platform::config::Configuration& config) {
  BindWorkerOptions(config.GetSection("Worker"), s.bound_options);
  s.identity_store = std::make_unique<security::WorkerIdentityStore>(
      s.bound_options, s.logs.CreateLogger("Tallwick.Worker.Security.WorkerIdentityStore"));
  s.resolver = std::make_unique<WorkerBootstrapResolver>(
      s.bound_options, *s.identity_store, s.clock,
      s.logs.CreateLogger("Tallwick.Worker.Runtime.WorkerBootstrapResolver"));
  s.resolved_options = s.resolver->Resolve();
}

// The identity services and the controller clients, over the resolved options.
void ComposeIdentity(Services& s) {
  const ResolvedWorkerOptions& options = *s.resolved_options;
  s.certificate_store = std::make_unique<security::WorkerCertificateStore>(
      options, s.logs.CreateLogger("Tallwick.Worker.Security.WorkerCertificateStore"));
  s.trust_store = std::make_unique<security::CaTrustStore>(
      options, s.logs.CreateLogger("Tallwick.Worker.Security.CaTrustStore"));
  s.enrollment = std::make_unique<security::WorkerEnrollmentService>(
      options, *s.certificate_store, *s.trust_store, *s.identity_store, s.clock,
      s.logs.CreateLogger("Tallwick.Worker.Security.WorkerEnrollmentService"));
  AddControllerHttpClients(s.http_clients, options, *s.trust_store, *s.enrollment);
  s.renewal = std::make_shared<security::WorkerCertificateRenewalService>(
      s.http_clients, *s.enrollment, options, s.clock,
      s.logs.CreateLogger("Tallwick.Worker.Security.WorkerCertificateRenewalService"));
}

// Provisioning and enrollment, before anything listens: the controller's CA is pinned and a
// client certificate reused or issued.
boost::asio::awaitable<void> EnrollAsync(Services& s, const platform::config::Configuration& config,
                                         platform::async::CancellationToken stopping,
                                         const logging::Logger& logger) {
  EnsureProvisioned(s, config);
  ComposeIdentity(s);
  client::HttpClient enrollment_client = s.http_clients.CreateClient(kControllerEnrollmentClient);
  const security::EnrollmentResult result =
      co_await s.enrollment->EnsureEnrolledAsync(enrollment_client, stopping);
  logger.LogInformation("Worker enrolled (outcome={Outcome}); cert thumbprint {Thumbprint}.",
                        std::string(security::ToString(result.Outcome)),
                        result.Certificate.Thumbprint());
}

}  // namespace

int Program::Main(int argc, const char* const* argv) {
  const platform::config::Configuration config =
      platform::config::BuildHostConfiguration(argc, argv);
  logging::LoggerFactory logs(ReadLogLevelRules(config));
  logs.AddSink(std::make_shared<logging::ConsoleSink>());
  const logging::Logger logger = logs.CreateLogger("Tallwick.Worker.Program");

  int exit_code = 0;
  try {
    boost::asio::io_context control{1};
    platform::hosting::Host host(control);
    Services services(logs);
    // Declared after the services, so that the export ends (on every path) before the
    // controller client it uses goes.
    const LogExport log_export{WireLogExport(services, config)};
    const platform::async::CancellationToken stopping = host.Lifetime().ApplicationStopping();
    try {
      // On the control-plane context, so that SIGTERM and SIGINT are already handled and end a
      // hanging enrollment.
      host.RunUntilComplete(EnrollAsync(services, config, stopping, logger));
    } catch (const client::HttpRequestError& e) {
      const std::string url = services.resolved_options->ControllerBaseUrl.ToString();
      logger.LogCritical(
          "Worker enrollment failed: cannot reach controller at {Url}. {Reason}. The URL came "
          "from the join bundle; if it's wrong, request a fresh bundle from the controller's "
          "/workers/new wizard. Verify reachability with: curl -kI {Url}/worker/ca-chain",
          url, std::string(e.what()), url);
      logs.Shutdown();
      return 1;
    } catch (const platform::InvalidOperationError& e) {
      logger.LogCritical("Worker enrollment failed: {Message}", std::string(e.what()));
      logs.Shutdown();
      return 1;
    } catch (const platform::OperationCanceledError&) {
      // Asked to stop while enrolling: nothing runs yet, so the stop is complete.
      if (!stopping.IsCancellationRequested()) throw;
      logs.Shutdown();
      return 0;
    }
    // Enrolled: the renewal loop starts first, then synchronisation, the listeners last.
    services.default_certificate = std::make_unique<frontend::WorkerDefaultCertificateProvider>();
    services.data_plane = std::make_unique<WorkerDataPlane>(
        services.runtime_state, *services.default_certificate, services.http_clients,
        *services.resolved_options, services.access_log, logs);
    // Status reports name the worker by the id its enrollment stored until a bootstrap names it.
    const std::optional<security::WorkerIdentityModel> identity =
        services.identity_store->TryLoad();
    services.synchronisation = std::make_shared<sync::WorkerBootstrapService>(
        services.http_clients, *services.resolved_options, services.runtime_state,
        services.data_plane->Applier(), *services.enrollment, *services.trust_store, logs,
        identity ? identity->WorkerId : platform::Guid());
    services.telemetry_providers = std::make_unique<OtlpTelemetryProviderFactory>(
        services.http_clients, logs, observability::RequestPathTelemetrySources());
    services.telemetry_pipeline = std::make_shared<observability::TelemetryPipelineService>(
        services.runtime_state,
        observability::TelemetryPipelineOptions{
            .controller_base_url = services.resolved_options->ControllerBaseUrl,
            .region_code = services.resolved_options->RegionCode,
            .worker_name = services.resolved_options->WorkerName},
        *services.telemetry_providers, services.telemetry_toggle,
        logs.CreateLogger("Tallwick.Worker.Services.TelemetryPipelineService"));
    services.access_log_shipper = std::make_shared<observability::AccessLogShipper>(
        services.access_log, services.http_clients,
        logs.CreateLogger(std::string(observability::AccessLogShipper::kLogCategory)));
    host.AddHostedService(services.renewal);
    host.AddHostedService(services.access_log_shipper);
    host.AddHostedService(services.synchronisation);
    host.AddHostedService(services.telemetry_pipeline);
    host.AddHostedService(services.data_plane->Server());
    host.Run();
  } catch (const std::exception& e) {
    logs.Flush();
    std::fprintf(stderr, "tallwick-worker: unhandled error: %s\n", e.what());
    exit_code = 2;
  }
  logs.Shutdown();
  return exit_code;
}

}  // namespace tallwick::worker::host
