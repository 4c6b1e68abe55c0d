#pragma once

// The synchronisation service of one enrolled worker against the fake controller: the controller
// serves literal bootstrap and generations documents that a test sets and records every status
// report; the service's waits are recorded and handed to the test instead of slept.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/async/cancellation.h"
#include "platform/core/time_span.h"
#include "unit/worker/security/security_fixture.h"
#include "worker/state/bootstrap_applier.h"
#include "worker/state/runtime_state.h"
#include "worker/sync/worker_bootstrap_service.h"
#include "worker/upstream/in_memory_proxy_config_provider.h"
#include "worker/upstream/upstream_ca_store.h"

namespace tallwick::worker::sync::testing {

using platform::TimeSpan;
using tallwick::testing::FakeController;
using tallwick::testing::FakeResponse;
using tallwick::testing::RecordedRequest;

inline constexpr const char* kBootstrapWorkerId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline constexpr const char* kSidecarWorkerId = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
inline constexpr const char* kSiteId = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kClusterId = "44444444-4444-4444-8444-444444444444";

// A bootstrap document as the controller writes it: one site ("shop.example") with one route to
// one cluster. `unknown_clusters` more enabled routes name clusters the site lacks, so the
// applier rejects the document with one error per such route.
inline std::string BootstrapJson(std::int64_t config, std::int64_t certificate,
                                 int unknown_clusters = 0,
                                 const std::string& worker_id = kBootstrapWorkerId) {
  std::string routes =
      std::string(R"({"RouteId":"33333333-3333-4333-8333-333333333300","ClusterId":")") +
      kClusterId + R"(","MatchPath":"/{**rest}","IsEnabled":true})";
  for (int i = 1; i <= unknown_clusters; ++i) {
    routes += R"(,{"RouteId":"33333333-3333-4333-8333-33333333330)" + std::to_string(i) +
              R"(","ClusterId":"55555555-5555-4555-8555-55555555550)" + std::to_string(i) +
              R"(","MatchPath":"/x{**rest}","IsEnabled":true})";
  }
  return R"({"WorkerId":")" + worker_id + R"(","ConfigGeneration":)" + std::to_string(config) +
         R"(,"CertificateGeneration":)" + std::to_string(certificate) +
         R"(,"TelemetryGeneration":1,"Sites":[{"SiteId":")" + kSiteId +
         R"(","DisplayName":"shop","HostNames":["shop.example"],"Routes":[)" + routes +
         R"(],"Clusters":[{"ClusterId":")" + kClusterId +
         R"(","LoadBalancingPolicy":"RoundRobin","Destinations":[{"DestinationId":)"
         R"("66666666-6666-4666-8666-666666666666","Address":"http://127.0.0.1:9/",)"
         R"("IsEnabled":true}]}]}],"Certificates":[]})";
}

// The error the applier reports for the i-th unknown cluster of BootstrapJson.
inline std::string UnknownClusterError(int i) {
  return std::string("Site ") + kSiteId + " route 33333333-3333-4333-8333-33333333330" +
         std::to_string(i) + " references unknown cluster 55555555-5555-4555-8555-55555555550" +
         std::to_string(i) + ".";
}

inline std::string GenerationsJson(std::int64_t config, std::int64_t certificate,
                                   std::int64_t telemetry = 1) {
  return R"({"ConfigGeneration":)" + std::to_string(config) + R"(,"CertificateGeneration":)" +
         std::to_string(certificate) + R"(,"TelemetryGeneration":)" + std::to_string(telemetry) +
         "}";
}

// The controller's synchronisation endpoints over the fake controller's Map.
class SyncEndpoints {
 public:
  explicit SyncEndpoints(FakeController& controller) : controller_(controller) {
    controller.Map("GET", "/worker/bootstrap", true,
                   [this](const RecordedRequest&) { return Answer(bootstrap_); });
    controller.Map("GET", "/worker/generations", true,
                   [this](const RecordedRequest&) { return Answer(generations_); });
    controller.Map("POST", "/worker/status", true,
                   [](const RecordedRequest&) { return FakeResponse{.status = 200, .body = ""}; });
  }
  void SetBootstrap(std::string json) {
    const std::lock_guard lock(mutex_);
    bootstrap_ = std::move(json);
  }
  void SetGenerations(std::string json) {
    const std::lock_guard lock(mutex_);
    generations_ = std::move(json);
  }
  // Every answer to GET /worker/bootstrap first waits this long (overlapping reconciles).
  void SetBootstrapDelay(std::chrono::milliseconds delay) {
    const std::lock_guard lock(mutex_);
    bootstrap_delay_ = delay;
  }
  // The most bootstrap requests the controller was answering at one time.
  int MaxConcurrentBootstrapFetches() const {
    const std::lock_guard lock(mutex_);
    return max_in_flight_;
  }
  std::vector<std::string> StatusReports() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : controller_.RequestsTo("/worker/status"))
      out.push_back(r.body);
    return out;
  }
  // The report is posted after the apply's log line: wait for it rather than read at once.
  bool WaitForStatusReports(std::size_t count, std::chrono::milliseconds timeout) const {
    return controller_.WaitForRequests("/worker/status", count, timeout);
  }
  std::size_t BootstrapFetches() const {
    return controller_.RequestsTo("/worker/bootstrap").size();
  }

 private:
  FakeResponse Answer(const std::string& document) {
    std::unique_lock lock(mutex_);
    const bool is_bootstrap = &document == &bootstrap_;
    std::string body = document;
    if (is_bootstrap) {
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      const auto delay = bootstrap_delay_;
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
      --in_flight_;
    }
    return FakeResponse{.status = 200, .body = body};
  }

  FakeController& controller_;
  mutable std::mutex mutex_;
  std::string bootstrap_ = BootstrapJson(5, 2);
  std::string generations_ = GenerationsJson(5, 2);
  std::chrono::milliseconds bootstrap_delay_{0};
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// One enrolled worker with its applied state and synchronisation service.
class SyncTest : public ::testing::Test {
 protected:
  using DelayHook = std::function<void(TimeSpan delay, int index)>;

  void SetUp() override { MakeWorker(TimeSpan::Zero()); }

  // Remakes the worker with another poll interval (zero: no poll).
  void MakeWorker(TimeSpan poll_interval) {
    service_.reset();
    worker_.reset();
    host::WorkerOptions o = security::testing::OptionsFor(dir_, &controller_);
    o.GenerationPollInterval = poll_interval;
    worker_ = std::make_unique<security::testing::WorkerIdentity>(o);
    worker_->Enroll();
    applier_ = std::make_unique<state::BootstrapApplier>(
        runtime_, proxy_config_, upstream_cas_,
        worker_->logs.factory.CreateLogger("Tallwick.Worker.Runtime.BootstrapApplier"));
    service_ = std::make_shared<WorkerBootstrapService>(
        worker_->clients, *worker_->options, runtime_, *applier_, worker_->enrollment,
        worker_->trust_store, worker_->logs.factory, platform::Guid::Parse(kSidecarWorkerId),
        [this](TimeSpan d,
               platform::async::CancellationToken token) -> boost::asio::awaitable<void> {
          const int index = static_cast<int>(delays_.size());
          delays_.push_back(d);
          if (on_delay_) on_delay_(d, index);
          token.ThrowIfCancellationRequested();
          co_return;
        });
  }

  platform::http::client::HttpClient Client() {
    return worker_->clients.CreateClient(host::kControllerClient);
  }

  // The service's own lines, as "Level: message".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : worker_->logs.sink->Records()) {
      if (r->Category() != "Tallwick.Worker.Services.WorkerBootstrapService") continue;
      out.push_back(std::string(platform::logging::ToString(r->Level())) + ": " +
                    std::string(r->Message()));
    }
    return out;
  }
  // Every Warning of the service that reports a failure carries it (a rejection is none, and a
  // hub closed without an error has none to carry).
  void ExpectWarningsCarryTheirFailure() const {
    for (const auto& r : worker_->logs.sink->Records()) {
      const std::string message(r->Message());
      if (r->Category() == "Tallwick.Worker.Services.WorkerBootstrapService" &&
          r->Level() == platform::logging::LogLevel::Warning &&
          message.rfind("Rejected bootstrap", 0) != 0 &&
          message.rfind("SignalR connection entered Closed state", 0) != 0) {
        EXPECT_FALSE(r->Exceptions().empty()) << message;
      }
    }
  }

  std::int64_t AppliedConfigGeneration() const {
    const auto current = runtime_.Current();
    return current->Bootstrap ? current->Bootstrap->ConfigGeneration : 0;
  }

  tallwick::testing::TempDir dir_;
  FakeController controller_{security::testing::ControllerOptions()};
  SyncEndpoints endpoints_{controller_};
  state::RuntimeState runtime_;
  upstream::InMemoryProxyConfigProvider proxy_config_;
  upstream::UpstreamCaStore upstream_cas_;
  std::unique_ptr<security::testing::WorkerIdentity> worker_;
  std::unique_ptr<state::BootstrapApplier> applier_;
  std::shared_ptr<WorkerBootstrapService> service_;
  std::vector<TimeSpan> delays_;
  DelayHook on_delay_;
};

}  // namespace tallwick::worker::sync::testing
