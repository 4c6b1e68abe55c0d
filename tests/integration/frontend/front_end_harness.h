#pragma once

// The worker's front end (listeners, TLS selection, host guard, WAF step, routing, the ACME
// challenge relay) in-process on ephemeral ports, with snapshots applied by the test, a catch-all
// test endpoint standing in for the proxy engine and a fake controller behind the relay. Real
// clients (curl, openssl, nghttp) talk to it.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "controller_clients.h"
#include "fixtures/child_process.h"
#include "fixtures/fake_controller.h"
#include "fixtures/memory_log_sink.h"
#include "fixtures/server_fixture.h"
#include "fixtures/test_ca.h"
#include "models/enums.h"
#include "platform/http/server/routing/endpoint_data_source.h"
#include "platform/logging/logger_factory.h"
#include "worker/frontend/waf_decision_service.h"
#include "worker/frontend/worker_default_certificate_provider.h"
#include "worker/frontend/worker_front_end.h"
#include "worker/host/worker_options.h"
#include "worker/observability/access_log_channel.h"
#include "worker/state/runtime_state.h"

namespace tallwick::testing {

struct SiteSpec {
  std::vector<std::string> hosts;  // the site's host names (exact or "*.")
  models::SiteFeatures features = models::SiteFeatures::None;
  bool certificate = true;  // a bundle for the same names
};

struct FrontEndHarnessOptions {
  platform::http::ServerLimits limits;
  ControllerClientsOptions controller;
};

class FrontEndHarness {
 public:
  explicit FrontEndHarness(FrontEndHarnessOptions options = {});
  ~FrontEndHarness();

  // The controller the challenge relay asks, and the worker's view of it.
  FakeController& Controller() { return controller_; }
  const worker::host::ResolvedWorkerOptions& ControllerOptions() const {
    return controller_clients_.Options();
  }
  // The front end's log messages so far, in order.
  std::vector<std::string> LogMessages() const { return logs_.sink->Messages(); }

  std::uint16_t HttpsPort() const { return front_end_->HttpsPort(); }
  std::uint16_t HttpPort() const { return front_end_->HttpPort(); }
  worker::state::RuntimeState& State() { return state_; }
  // Where the access log's lines go (add a sink) and its entries.
  platform::logging::LoggerFactory& Logs() noexcept { return logs_.factory; }
  worker::observability::AccessLogChannel& AccessLog() noexcept { return access_log_; }
  const TestCa& Ca() const { return ca_; }
  // The CA's certificate as a PEM file, for clients that verify.
  const std::string& CaFile() const { return ca_file_; }
  const std::string& DefaultCertificatePem() const { return default_pem_; }

  // Replaces the snapshot with these sites and certificate bundles.
  void Apply(const std::vector<SiteSpec>& sites);
  // Runs when a request for the path "/swap" arrives, before it is answered.
  std::function<void()> on_swap_request;
  // The catch-all endpoint throws this for the path "/throw" (after setting status 201).
  struct EndpointFailure : std::runtime_error {
    EndpointFailure() : std::runtime_error("the test endpoint failed") {}
  };

  // curl against <scheme>://<host>:<port><path>, resolving host to loopback; prints
  // "<status> <http_version>" after the body.
  CommandResult Curl(const std::string& host, const std::string& path,
                     std::vector<std::string> extra = {}, bool https = true) const;

  // Runs a command and returns its exit code and output.
  using Run = CommandResult;
  static Run Command(const std::string& program, std::vector<std::string> args,
                     int timeout_ms = 20000) {
    return RunCommand(program, std::move(args), std::chrono::milliseconds(timeout_ms));
  }

 private:
  TestCa ca_ = TestCa::CreateRoot();
  TempDir dir_;
  std::string ca_file_;
  std::string default_pem_;
  CapturedLogs logs_;
  FakeController controller_;
  ControllerClients controller_clients_;
  worker::state::RuntimeState state_;
  worker::host::ResolvedWorkerOptions options_;
  worker::observability::AccessLogChannel access_log_;
  worker::frontend::NoOpWafDecisionService waf_;
  std::shared_ptr<platform::http::DynamicEndpointDataSource> endpoints_;
  std::unique_ptr<worker::frontend::WorkerFrontEnd> front_end_;
  std::optional<ServerFixture> server_;  // the front end's listeners, running
};

// The default certificate is made once per test process (an RSA key takes a while).
const worker::frontend::WorkerDefaultCertificateProvider& SharedDefaultCertificate();

}  // namespace tallwick::testing
