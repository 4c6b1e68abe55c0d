#include "worker/frontend/worker_front_end.h"

#include "platform/http/server/http2/http2_connection.h"
#include "platform/http/server/routing/request_pipeline_builder.h"
#include "worker/frontend/waf_decision_service.h"
#include "worker/frontend/worker_default_certificate_provider.h"
#include "worker/frontend/worker_sni_drop_middleware.h"
#include "worker/state/runtime_state.h"

namespace tallwick::worker::host {
namespace {

namespace http = platform::http;

// Asks the WAF decision service about every request, then passes it on whatever it says.
class WafDecisionStep final : public http::Middleware {
 public:
  explicit WafDecisionStep(services::IWafDecisionService& waf) : waf_(waf) {}
  boost::asio::awaitable<void> InvokeAsync(http::HttpContext& context,
                                           http::RequestHandler& next) override {
    waf_.Evaluate(context);
    co_await next.InvokeAsync(context);
  }

 private:
  services::IWafDecisionService& waf_;
};

}  // namespace

WorkerFrontEnd::WorkerFrontEnd(runtime::RuntimeState& runtime,
                               const runtime::WorkerDefaultCertificateProvider& default_certificate,
                               services::IWafDecisionService& waf,
                               std::shared_ptr<http::EndpointDataSource> endpoints,
                               platform::logging::LoggerFactory& logs,
                               WorkerFrontEndOptions options)
    : selection_state_{runtime, default_certificate} {
  http::RequestPipelineBuilder builder(std::move(endpoints));
  builder.Use(std::make_shared<runtime::WorkerSniDropMiddleware>(runtime));
  builder.Use(std::make_shared<WafDecisionStep>(waf));
  application_ = builder.Build();

  http::HttpServerOptions server;
  server.listeners = {{.port = options.https_port, .tls = true, .address = options.address},
                      {.port = options.http_port, .tls = false, .address = options.address}};
  server.io_threads = options.io_threads;
  server.limits = options.limits;
  server.tls_selector = runtime::ProtocolSelection::SelectServerOptions(selection_state_);
  server.http2 = &http::http2::ServeHttp2Async;
  server.logger = logs.CreateLogger("Tallwick.Platform.Http.HttpServer");
  server_ = std::make_shared<http::HttpServer>(*application_, std::move(server));
}

WorkerFrontEnd::~WorkerFrontEnd() = default;

}  // namespace tallwick::worker::host
