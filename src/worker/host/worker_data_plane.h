#pragma once

// The worker's data plane as one object: the proxy engine's configuration source, the pinned
// upstream authorities and the client factory that checks against them, the engine itself, the
// bootstrap applier that feeds all of them, and the front end (listeners, TLS selection, host
// guard, access log, WAF step, routing) in front. The entry point builds it once provisioning
// succeeded; the component tests and the proxy benchmark build it on other ports.

#include <memory>

#include "platform/http/server/routing/endpoint_data_source.h"
#include "platform/logging/logger_factory.h"
#include "worker/frontend/waf_decision_service.h"
#include "worker/frontend/worker_default_certificate_provider.h"
#include "worker/frontend/worker_front_end.h"
#include "worker/host/worker_options.h"
#include "worker/observability/access_log_channel.h"
#include "worker/state/bootstrap_applier.h"
#include "worker/state/runtime_state.h"
#include "worker/upstream/in_memory_proxy_config_provider.h"
#include "worker/upstream/pinned_upstream_http_client_factory.h"
#include "worker/upstream/upstream_ca_store.h"
#include "worker/upstream/worker_proxy_engine.h"

namespace tallwick::platform::http::client {
class HttpClientFactory;
}

namespace tallwick::worker::host {

class WorkerDataPlane {
 public:
  // `state`, `default_certificate`, `controller_clients` (which defines the
  // "controller-enrollment" client the challenge relay asks), `options` and `access_log` must
  // outlive the data plane; the access log writes its entries to `access_log` with the region,
  // pool and redacted query-string keys of `options`.
  WorkerDataPlane(state::RuntimeState& state,
                  const frontend::WorkerDefaultCertificateProvider& default_certificate,
                  platform::http::client::HttpClientFactory& controller_clients,
                  const ResolvedWorkerOptions& options, observability::AccessLogChannel& access_log,
                  platform::logging::LoggerFactory& logs,
                  frontend::WorkerFrontEndOptions front_end_options = {});
  ~WorkerDataPlane();
  WorkerDataPlane(const WorkerDataPlane&) = delete;
  WorkerDataPlane& operator=(const WorkerDataPlane&) = delete;

  state::BootstrapApplier& Applier() noexcept { return applier_; }
  upstream::InMemoryProxyConfigProvider& ProxyConfig() noexcept { return *provider_; }
  upstream::UpstreamCaStore& UpstreamCas() noexcept { return upstream_cas_; }
  const upstream::WorkerProxyEngine& ProxyEngine() const noexcept { return engine_; }
  // The listeners, as a hosted service (register it last).
  const std::shared_ptr<platform::http::HttpServer>& Server() const noexcept {
    return front_end_.Server();
  }
  std::uint16_t HttpsPort() const { return front_end_.HttpsPort(); }
  std::uint16_t HttpPort() const { return front_end_.HttpPort(); }

 private:
  std::shared_ptr<upstream::InMemoryProxyConfigProvider> provider_;
  upstream::UpstreamCaStore upstream_cas_;
  std::shared_ptr<platform::http::DynamicEndpointDataSource> endpoints_;
  upstream::WorkerProxyEngine engine_;
  state::BootstrapApplier applier_;
  frontend::NoOpWafDecisionService waf_;
  frontend::WorkerFrontEnd front_end_;
};

}  // namespace tallwick::worker::host
