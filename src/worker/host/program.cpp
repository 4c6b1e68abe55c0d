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
#include "platform/hosting/host.h"
#include "platform/logging/console_sink.h"
#include "platform/logging/logger_factory.h"
#include "worker/host/logging_setup.h"
#include "worker/host/worker_bootstrap_resolver.h"
#include "worker/host/worker_data_plane.h"
#include "worker/host/worker_options.h"
#include "worker/runtime/runtime_state.h"
#include "worker/runtime/worker_default_certificate_provider.h"
#include "worker/security/worker_identity_store.h"

namespace tallwick::worker::host {
namespace {

namespace logging = platform::logging;

// The shared services, created in their fixed order and destroyed in reverse.
struct Services {
  explicit Services(logging::LoggerFactory& factory) : logs(factory) {}

  logging::LoggerFactory& logs;
  runtime::RuntimeState runtime_state;
  platform::SystemClock clock;
  runtime::WorkerOptions bound_options;
  std::unique_ptr<security::WorkerIdentityStore> identity_store;
  std::unique_ptr<runtime::WorkerBootstrapResolver> resolver;
  std::shared_ptr<const runtime::ResolvedWorkerOptions> resolved_options;
  std::unique_ptr<runtime::WorkerDefaultCertificateProvider> default_certificate;
  std::unique_ptr<WorkerDataPlane> data_plane;
};

// Binds the options and resolves provisioning. Errors an operator must fix come out as
// InvalidOperationError.
void EnsureProvisioned(Services& s, const platform::config::Configuration& config) {
  runtime::BindWorkerOptions(config.GetSection("Worker"), s.bound_options);
  s.identity_store = std::make_unique<security::WorkerIdentityStore>(
      s.bound_options, s.logs.CreateLogger("Tallwick.Worker.Security.WorkerIdentityStore"));
  s.resolver = std::make_unique<runtime::WorkerBootstrapResolver>(
      s.bound_options, *s.identity_store, s.clock,
      s.logs.CreateLogger("Tallwick.Worker.Runtime.WorkerBootstrapResolver"));
  s.resolved_options = s.resolver->Resolve();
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
    try {
      // On the control-plane context, so that SIGTERM and SIGINT are already handled.
      host.RunUntilComplete([&]() -> boost::asio::awaitable<void> {
        EnsureProvisioned(services, config);
        co_return;
      }());
    } catch (const platform::InvalidOperationError& e) {
      logger.LogCritical("Worker enrollment failed: {Message}", std::string(e.what()));
      logs.Shutdown();
      return 1;
    }
    // The data plane: built once provisioning succeeded; its listeners open when the host runs
    // (last, after every background service).
    services.default_certificate = std::make_unique<runtime::WorkerDefaultCertificateProvider>();
    services.data_plane = std::make_unique<WorkerDataPlane>(services.runtime_state,
                                                            *services.default_certificate, logs);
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
