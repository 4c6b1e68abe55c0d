/*
 * Builds the worker's whole front end in the constructor: an endpoint source that puts the ACME
 * relay's one endpoint ahead of the proxy's routes, a chain of request steps (host guard, optional
 * access log, WAF decision) over it, and an HTTP server with two listeners on one address. The TLS
 * selector reads selection_state_, which is built from the runtime state and the default
 * certificate. Members are destroyed in reverse order: the server goes first, then the pipeline it
 * runs, then the selection state.
 */
#include "worker/frontend/worker_front_end.h"

#include "platform/http/server/routing/request_pipeline_builder.h"
#include "worker/frontend/acme_challenge_relay.h"
#include "worker/frontend/waf_decision_step.h"
#include "worker/frontend/worker_default_certificate_provider.h"
#include "worker/frontend/worker_sni_drop_middleware.h"
#include "worker/observability/access_log_middleware.h"
#include "worker/state/runtime_state.h"

namespace tallwick::worker::frontend {

namespace http = platform::http;

WorkerFrontEnd::WorkerFrontEnd(state::RuntimeState& runtime,
                               const WorkerDefaultCertificateProvider& default_certificate,
                               IWafDecisionService& waf,
                               std::shared_ptr<http::EndpointDataSource> endpoints,
                               http::client::HttpClientFactory& controller_clients,
                               WorkerAccessLog access_log, platform::logging::LoggerFactory& logs,
                               WorkerFrontEndOptions options)
    : selection_state_{runtime, default_certificate} {
  // The relay gets its own static source, listed before `endpoints` in the composite, so its
  // challenge endpoint comes ahead of every proxy route.
  auto relay = std::make_shared<http::StaticEndpointDataSource>(
      http::EndpointList{AcmeChallengeRelay::CreateEndpoint(controller_clients)});
  http::RequestPipelineBuilder builder(std::make_shared<http::CompositeEndpointDataSource>(
      std::vector<std::shared_ptr<http::EndpointDataSource>>{std::move(relay),
                                                             std::move(endpoints)}));
  // Steps run in the order they are added, so the host guard comes first and a request it stops
  // never reaches the access log or the WAF step.
  builder.Use(std::make_shared<WorkerSniDropMiddleware>(runtime));
  if (options.access_log) {
    builder.Use(std::make_shared<observability::AccessLogMiddleware>(
        runtime, access_log.options, access_log.channel,
        logs.CreateLogger("Tallwick.Worker.Services.AccessLogMiddleware")));
  }
  // Added after the optional access log, so the WAF step's decisions happen after the request has
  // been handed to logging.
  builder.Use(std::make_shared<WafDecisionStep>(waf));
  application_ = builder.Build();

  http::HttpServerOptions server;
  // Listener order matters: HttpsPort() reads BoundPort(0) and HttpPort() reads BoundPort(1), so
  // swapping these entries swaps the reported ports.
  server.listeners = {{.port = options.https_port, .tls = true, .address = options.address},
                      {.port = options.http_port, .tls = false, .address = options.address}};
  server.io_threads = options.io_threads;
  server.limits = options.limits;
  server.tls_selector = ProtocolSelection::SelectServerOptions(selection_state_);
  server.logger = logs.CreateLogger("Tallwick.Platform.Http.HttpServer");
  // The server holds a reference to *application_; server_ is declared after application_, so it
  // is destroyed before the pipeline it refers to.
  server_ = std::make_shared<http::HttpServer>(*application_, std::move(server));
}

WorkerFrontEnd::~WorkerFrontEnd() = default;

}  // namespace tallwick::worker::frontend
