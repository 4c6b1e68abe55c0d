#pragma once

// The worker's data plane in-process on ephemeral ports: the front end (listeners, TLS selection,
// host guard, WAF step, routing) with the proxy engine behind it, fed by bootstraps that the test
// applies. Real clients and real upstreams talk to it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/child_process.h"
#include "fixtures/server_fixture.h"
#include "fixtures/test_ca.h"
#include "models/bootstrap_models.h"
#include "platform/http/client/http_client_factory.h"
#include "platform/logging/logger_factory.h"
#include "worker/host/worker_data_plane.h"
#include "worker/host/worker_options.h"
#include "worker/observability/access_log_channel.h"
#include "worker/state/runtime_state.h"

namespace tallwick::testing {

// A site with one catch-all route to one cluster.
struct SiteSpec {
  std::vector<std::string> hosts{};
  std::vector<std::string> destinations{};  // upstream addresses
  std::string policy = "PowerOfTwoChoices";
  models::SiteFeatures features = models::SiteFeatures::None;
  std::optional<std::int32_t> activity_timeout_seconds{};
  bool certificate = true;  // a bundle for the site's names, issued by the harness's CA
  std::vector<std::string> upstream_ca_pems{};  // the site's pinned upstream authorities
};

class ProxyHarness {
 public:
  explicit ProxyHarness(std::size_t io_threads = 2);
  ~ProxyHarness();

  std::uint16_t HttpsPort() const { return data_plane_->HttpsPort(); }
  std::uint16_t HttpPort() const { return data_plane_->HttpPort(); }
  worker::state::RuntimeState& State() noexcept { return state_; }
  // Where the access log's lines go (add a sink) and its entries.
  platform::logging::LoggerFactory& Logs() noexcept { return logs_; }
  worker::observability::AccessLogChannel& AccessLog() noexcept { return access_log_; }
  // The worker's options: region "test-region", pool "test-pool", the built-in redacted keys.
  const worker::host::ResolvedWorkerOptions& Options() const noexcept { return options_; }
  const TestCa& Ca() const { return ca_; }
  const std::string& CaFile() const { return ca_file_; }

  // A bootstrap with one site per spec.
  models::WorkerBootstrapModel Bootstrap(const std::vector<SiteSpec>& sites) const;
  // Applies a bootstrap the way the synchronisation does; throws when it is refused.
  void Apply(const models::WorkerBootstrapModel& bootstrap);
  worker::state::BootstrapApplyResult TryApply(const models::WorkerBootstrapModel& bootstrap);
  void Apply(const std::vector<SiteSpec>& sites) { Apply(Bootstrap(sites)); }

  using Run = CommandResult;
  static Run Command(const std::string& program, std::vector<std::string> args,
                     int timeout_ms = 20000) {
    return RunCommand(program, std::move(args), std::chrono::milliseconds(timeout_ms));
  }
  // curl with the harness's CA; `url` on host `host` reaches the harness's port of the scheme.
  Run Curl(const std::string& host, const std::string& scheme, const std::string& path_and_query,
           std::vector<std::string> extra = {}) const;

 private:
  TestCa ca_ = TestCa::CreateRoot();
  TempDir dir_;
  std::string ca_file_;
  platform::logging::LoggerFactory logs_;
  worker::state::RuntimeState state_;
  // No controller: the proxy tests leave challenge paths alone.
  platform::http::client::HttpClientFactory controller_clients_;
  worker::host::ResolvedWorkerOptions options_;
  worker::observability::AccessLogChannel access_log_;
  std::unique_ptr<worker::host::WorkerDataPlane> data_plane_;
  std::optional<ServerFixture> server_;  // the data plane's listeners, running
};

}  // namespace tallwick::testing
