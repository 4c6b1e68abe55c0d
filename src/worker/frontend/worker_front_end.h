#pragma once

// The worker's listeners and request pipeline: HTTPS (per-handshake TLS options from the runtime
// snapshot) and plain HTTP, every local address; routing (the endpoint data source: the ACME
// relay's endpoints first, then the proxy's routes), the host guard, the access log, the WAF
// decision step, then the selected endpoint (404 when none). Used by the entry point with ports 443
// and 80, and by component tests with ephemeral ports.

#include <cstdint>
#include <memory>

#include "platform/http/server/http_server.h"
#include "platform/http/server/routing/endpoint_data_source.h"
#include "platform/logging/logger_factory.h"
#include "worker/frontend/protocol_selection.h"

namespace tallwick::platform::http::client {
class HttpClientFactory;
}
namespace tallwick::worker::host {
class ResolvedWorkerOptions;
}
namespace tallwick::worker::observability {
class AccessLogChannel;
}
namespace tallwick::worker::state {
class RuntimeState;
}

namespace tallwick::worker::frontend {

class IWafDecisionService;
class WorkerDefaultCertificateProvider;

struct WorkerFrontEndOptions {
  std::uint16_t https_port = 443;
  std::uint16_t http_port = 80;
  std::string address = "::";
  std::size_t io_threads = 0;           // one per CPU
  platform::http::ServerLimits limits;  // the worker's listener settings by default
  // False leaves the access-log middleware out of the pipeline; the worker always logs, the
  // proxy benchmark turns it off to measure what the log costs.
  bool access_log = true;
};

// What the access log needs besides the runtime state: the worker's region, pool and redacted
// query-string keys, and the channel its entries go to. Both must outlive the front end.
struct WorkerAccessLog {
  const host::ResolvedWorkerOptions& options;
  observability::AccessLogChannel& channel;
};

class WorkerFrontEnd {
 public:
  // `endpoints` are the proxy's routes; the challenge relay's endpoint comes before them and asks
  // the controller through the "controller-enrollment" client of `controller_clients`, which must
  // outlive the front end.
  WorkerFrontEnd(state::RuntimeState& runtime,
                 const WorkerDefaultCertificateProvider& default_certificate,
                 IWafDecisionService& waf,
                 std::shared_ptr<platform::http::EndpointDataSource> endpoints,
                 platform::http::client::HttpClientFactory& controller_clients,
                 WorkerAccessLog access_log, platform::logging::LoggerFactory& logs,
                 WorkerFrontEndOptions options = {});
  ~WorkerFrontEnd();
  WorkerFrontEnd(const WorkerFrontEnd&) = delete;
  WorkerFrontEnd& operator=(const WorkerFrontEnd&) = delete;

  // A hosted service: register it last, so that it starts after every background service.
  const std::shared_ptr<platform::http::HttpServer>& Server() const noexcept { return server_; }
  std::uint16_t HttpsPort() const { return server_->BoundPort(0); }
  std::uint16_t HttpPort() const { return server_->BoundPort(1); }

 private:
  ProtocolSelectionState selection_state_;
  std::unique_ptr<platform::http::RequestHandler> application_;
  std::shared_ptr<platform::http::HttpServer> server_;
};

}  // namespace tallwick::worker::frontend
