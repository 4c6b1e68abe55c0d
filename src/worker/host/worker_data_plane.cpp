/*
 * Builds the data plane's parts in member order, each handed the ones before it: config provider,
 * upstream CA store, endpoint source, engine, applier, WAF and front end. The constructor then
 * starts the engine, and the destructor disposes the CA store.
 */
#include "worker/host/worker_data_plane.h"

namespace tallwick::worker::host {

WorkerDataPlane::WorkerDataPlane(
    state::RuntimeState& state,
    const frontend::WorkerDefaultCertificateProvider& default_certificate,
    platform::http::client::HttpClientFactory& controller_clients,
    const ResolvedWorkerOptions& options, observability::AccessLogChannel& access_log,
    platform::logging::LoggerFactory& logs, frontend::WorkerFrontEndOptions front_end_options)
    : provider_(std::make_shared<upstream::InMemoryProxyConfigProvider>()),
      endpoints_(std::make_shared<platform::http::DynamicEndpointDataSource>()),
      engine_(provider_,
              std::make_shared<upstream::PinnedUpstreamHttpClientFactory>(
                  upstream_cas_,
                  logs.CreateLogger("Tallwick.Worker.Runtime.PinnedUpstreamHttpClientFactory")),
              endpoints_, logs),
      applier_(state, *provider_, upstream_cas_,
               logs.CreateLogger("Tallwick.Worker.Runtime.BootstrapApplier")),
      front_end_(state, default_certificate, waf_, endpoints_, controller_clients,
                 {.options = options, .channel = access_log}, logs, std::move(front_end_options)) {
  // Started last, after every member is constructed.
  engine_.Start();
}

WorkerDataPlane::~WorkerDataPlane() {
  // Runs before any member is destroyed, so the CA store is disposed while the engine and applier
  // that were given it still exist.
  upstream_cas_.Dispose();
}

}  // namespace tallwick::worker::host
