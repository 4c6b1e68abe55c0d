#pragma once

// The real worker against the fake controller and one upstream, in the test's own network
// namespace: the controller serves the literal bootstrap documents written here (one site,
// "shop.example", at 5/2 to begin with), records the status reports and runs the hub; requests go
// through the worker's port 80 with curl.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/child_process.h"
#include "fixtures/fake_controller.h"
#include "fixtures/fake_hub.h"

namespace tallwick::testing {
class ServerFixture;
}

namespace tallwick::sync_it {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeController;

// One site per host name, each with one route to a cluster whose one destination is `upstream`
// ("http://127.0.0.1:<port>/"). `unknown_clusters` further enabled routes on the first site name
// clusters it lacks, so that the worker rejects the document with one error per such route.
std::string BootstrapJson(std::int64_t config, std::int64_t certificate,
                          const std::vector<std::string>& hosts, const std::string& upstream,
                          int unknown_clusters = 0);
// The error the worker reports for the i-th unknown cluster (1-based).
std::string UnknownClusterError(int i);
std::string GenerationsJson(std::int64_t config, std::int64_t certificate,
                            std::int64_t telemetry = 1);

struct HttpResult {
  int status = 0;  // 0: the connection closed without an answer (a host no site owns)
  std::string body;
};

class SyncWorld {
 public:
  SyncWorld();
  ~SyncWorld();

  FakeController& Controller() { return controller_; }
  std::string Upstream() const;
  // The traceparent header of each request the upstream received ("" when it had none), in order.
  std::vector<std::string> UpstreamTraceparents() const;

  // The bodies of the status reports received so far, in order.
  std::vector<std::string> StatusReports() const;
  std::size_t BootstrapFetches() const;

  testing::FakeHub& Hub() { return controller_.Hub(); }

  // Starts the worker (enrolling with the controller); `env` adds or replaces settings.
  ChildProcess& StartWorker(std::map<std::string, std::string> env = {});
  ChildProcess& Worker() { return *worker_; }
  bool Started() const noexcept { return worker_ != nullptr; }
  // Waits until the worker's output holds `text` `count` times.
  bool WaitForLog(const std::string& text, std::size_t count = 1,
                  std::chrono::milliseconds timeout = 30s) const;
  std::size_t CountLog(const std::string& text) const;
  // SIGTERM, then the exit code (-1 when it did not end within 30 s); once.
  int Stop();

  // GET http://<host>/<path> through the worker's port 80.
  HttpResult Get(const std::string& host, const std::string& path = "/") const;

 private:
  testing::TempDir dir_;
  FakeController controller_;
  std::unique_ptr<testing::ServerFixture> upstream_;
  mutable std::mutex upstream_mutex_;
  std::vector<std::string> upstream_traceparents_;
  std::unique_ptr<ChildProcess> worker_;
  std::optional<int> exit_code_;
};

// The worker's log lines of the synchronisation service, as the console writes them.
inline std::string Info(const std::string& message) {
  return " info: Tallwick.Worker.Services.WorkerBootstrapService[0] " + message;
}
inline std::string Warn(const std::string& message) {
  return " warn: Tallwick.Worker.Services.WorkerBootstrapService[0] " + message;
}

}  // namespace tallwick::sync_it
