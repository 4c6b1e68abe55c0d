/*
 * Builds the literal controller documents the sync tests serve, and runs SyncWorld, which pairs a
 * fake controller and a local upstream server with the worker binary started as a child process.
 * The constructor starts the upstream, which records each request's traceparent under a mutex and
 * answers with a fixed body. It then seeds the controller with a one-site bootstrap at config 5,
 * certificate 2. StartWorker must run before CountLog, WaitForLog, Stop or Worker, since they
 * dereference the child process. Get runs curl against port 80 on the loopback address and splits
 * the status code from the body.
 */
#include "integration/sync/sync_harness.h"

#include <signal.h>

#include <mutex>
#include <thread>

#include "fixtures/fake_hub.h"
#include "fixtures/server_fixture.h"
#include "platform/http/server/http_context.h"

namespace tallwick::sync_it {

namespace {

// Shared by the controller options and the worker's environment, so enrolment works only because
// both sides use the same value.
constexpr const char* kJoinToken = "sync-it-join-token";
constexpr const char* kSiteIdPrefix = "11111111-1111-4111-8111-";
// Used by both Site and UnknownClusterError, so the error text the tests expect names exactly the
// cluster ids the extra routes point at.
constexpr const char* kUnknownClusterPrefix = "55555555-5555-4555-8555-";

// A GUID whose last group is `n` in twelve digits.
std::string Id(const char* prefix, std::size_t n) {
  // Left-pads with zeros to twelve digits: Id(prefix, 7) yields the prefix followed by
  // 000000000007, and Id(prefix, 100) ends in 000000000100.
  std::string digits = std::to_string(n);
  return prefix + std::string(12 - digits.size(), '0') + digits;
}

std::string Site(std::size_t i, const std::string& host, const std::string& upstream,
                 int unknown_clusters) {
  // Site i's cluster, route and destination ids all derive from i, so the sites of one document
  // never share ids.
  const std::string cluster = Id("44444444-4444-4444-8444-", i);
  // The primary route gets id i*100 and the extra routes take i*100+1 up to
  // i*100+unknown_clusters, which stays clear of the next site's ids while fewer than 100 extras
  // are asked for.
  std::string routes = R"({"RouteId":")" + Id("33333333-3333-4333-8333-", i * 100) +
                       R"(","ClusterId":")" + cluster +
                       R"(","MatchPath":"/{**rest}","IsEnabled":true})";
  // Each extra route points at a cluster id that no Clusters entry declares; with unknown_clusters
  // 0 the loop adds nothing.
  for (int u = 1; u <= unknown_clusters; ++u) {
    routes += R"(,{"RouteId":")" + Id("33333333-3333-4333-8333-", i * 100 + u) +
              R"(","ClusterId":")" + Id(kUnknownClusterPrefix, u) +
              R"(","MatchPath":"/never/{**rest}","IsEnabled":true})";
  }
  // The only declared cluster is the primary one, with a single enabled destination at `upstream`.
  return R"({"SiteId":")" + Id(kSiteIdPrefix, i) + R"(","DisplayName":")" + host +
         R"(","HostNames":[")" + host + R"("],"Routes":[)" + routes + R"(],"Clusters":[{)" +
         R"("ClusterId":")" + cluster +
         R"(","LoadBalancingPolicy":"RoundRobin","Destinations":[{"DestinationId":")" +
         Id("66666666-6666-4666-8666-", i) + R"(","Address":")" + upstream +
         R"(","IsEnabled":true}]}]})";
}

}  // namespace

std::string BootstrapJson(std::int64_t config, std::int64_t certificate,
                          const std::vector<std::string>& hosts, const std::string& upstream,
                          int unknown_clusters) {
  std::string sites;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) sites += ",";
    // Only the first site gets the extra routes, which is why UnknownClusterError hard-codes site
    // index 0.
    sites += Site(i, hosts[i], upstream, i == 0 ? unknown_clusters : 0);
  }
  // The worker id is fixed and is the same one the tests' expected status reports embed; the
  // telemetry generation here is always 1.
  return R"({"WorkerId":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","ConfigGeneration":)" +
         std::to_string(config) + R"(,"CertificateGeneration":)" + std::to_string(certificate) +
         R"(,"TelemetryGeneration":1,"Sites":[)" + sites + R"(],"Certificates":[]})";
}

std::string UnknownClusterError(int i) {
  // Mirrors site 0's extra routes: there i*100+u is just u, so for i 1 both the route id and the
  // cluster id end in 000000000001, as Site wrote them.
  return "Site " + Id(kSiteIdPrefix, 0) + " route " +
         Id("33333333-3333-4333-8333-", static_cast<std::size_t>(i)) +
         " references unknown cluster " + Id(kUnknownClusterPrefix, static_cast<std::size_t>(i)) +
         ".";
}

std::string GenerationsJson(std::int64_t config, std::int64_t certificate, std::int64_t telemetry) {
  return R"({"ConfigGeneration":)" + std::to_string(config) + R"(,"CertificateGeneration":)" +
         std::to_string(certificate) + R"(,"TelemetryGeneration":)" + std::to_string(telemetry) +
         "}";
}

SyncWorld::SyncWorld()
    : controller_([] {
        FakeController::Options o;
        o.join_token = kJoinToken;
        return o;
      }()) {
  // Built in the body after controller_ and the mutex exist, because its handler captures `this`
  // and locks upstream_mutex_.
  upstream_ = std::make_unique<testing::ServerFixture>(
      testing::ServerFixtureOptions{.listeners = {{.address = "127.0.0.1"}}},
      [this](platform::http::HttpContext& context) -> boost::asio::awaitable<void> {
        {
          // The handler can run while the test reads UpstreamTraceparents, hence the lock; the
          // inner scope releases it before the awaits.
          const std::lock_guard lock(upstream_mutex_);
          // A missing header is recorded as an empty string, so the vector keeps one entry per
          // request.
          upstream_traceparents_.emplace_back(
              context.Request().headers.Get("traceparent").value_or(""));
        }
        static constexpr std::string_view kBody = "served by the upstream";
        // The length is set before the body is written so the response is framed by
        // Content-Length.
        context.Response().headers.Set("Content-Length", std::to_string(kBody.size()));
        co_await context.WriteBodyAsync(std::span<const char>(kBody.data(), kBody.size()));
        co_await context.CompleteAsync();
      });
  // Needs upstream_ already constructed, because Upstream() reads its port.
  controller_.SetBootstrap(BootstrapJson(5, 2, {"shop.example"}, Upstream()));
  // The generations equal the bootstrap's, so a polling worker sees no gap until a test raises
  // them.
  controller_.SetGenerations(5, 2, 1);
}

SyncWorld::~SyncWorld() = default;  // the child process is killed if it still runs

std::string SyncWorld::Upstream() const {
  return "http://127.0.0.1:" + std::to_string(upstream_->Port()) + "/";
}

std::vector<std::string> SyncWorld::UpstreamTraceparents() const {
  const std::lock_guard lock(upstream_mutex_);
  // Returns a copy taken under the lock, so the caller can iterate while requests keep arriving.
  return upstream_traceparents_;
}

std::vector<std::string> SyncWorld::StatusReports() const {
  std::vector<std::string> out;
  for (const testing::StatusReport& r : controller_.StatusReports())
    out.push_back(r.raw);
  return out;
}

std::size_t SyncWorld::BootstrapFetches() const {
  return controller_.RequestsTo("/worker/bootstrap").size();
}

ChildProcess& SyncWorld::StartWorker(std::map<std::string, std::string> env) {
  // emplace leaves existing keys untouched, so the caller's entries win: a poll interval of
  // 00:00:01 passed in replaces the default 00:01:00.
  env.emplace("Worker__ControllerBaseUrl", controller_.BaseUrl());
  env.emplace("Worker__JoinToken", kJoinToken);
  env.emplace("Worker__WorkerName", "worker-sync-it");
  env.emplace("Worker__GenerationPollInterval", "00:01:00");
  env.emplace("TZ", "UTC");
  // Cleared so that Stop signals the new child instead of returning an earlier worker's cached
  // exit code.
  exit_code_.reset();
  // Replaces any earlier child; TALLWICK_ENVIRONMENT is removed from the inherited environment,
  // and the worker runs in the temporary directory.
  worker_ =
      std::make_unique<ChildProcess>(ChildProcess::Options{.program = TALLWICK_WORKER_BINARY,
                                                           .args = {},
                                                           .env = std::move(env),
                                                           .unset_env = {"TALLWICK_ENVIRONMENT"},
                                                           .working_directory = dir_.Path()});
  return *worker_;
}

std::size_t SyncWorld::CountLog(const std::string& text) const {
  // Reads the whole output captured so far on each call, so repeated calls see the count grow as
  // the worker logs.
  const std::string out = worker_->Output();
  std::size_t count = 0;
  // Advancing by one instead of by text.size() also counts overlapping matches: "aa" is found
  // twice in "aaa".
  for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
    ++count;
  return count;
}

bool SyncWorld::WaitForLog(const std::string& text, std::size_t count,
                           std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 20 ms; the count is checked before the deadline, so a count already reached
  // returns true even with a zero timeout.
  while (CountLog(text) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int SyncWorld::Stop() {
  // The cached code makes a second Stop, such as TearDown after a test already stopped, neither
  // signal nor wait again.
  if (!exit_code_) {
    worker_->Signal(SIGTERM);
    // A worker still running after 30 s is recorded as -1.
    exit_code_ = worker_->WaitForExit(30s).value_or(-1);
  }
  return *exit_code_;
}

HttpResult SyncWorld::Get(const std::string& host, const std::string& path) const {
  // -w prints a newline and the status code after the body, so the last newline separates the two;
  // -sS hides progress but keeps errors.
  const testing::CommandResult r =
      testing::RunCommand("/usr/bin/curl", {"-sS", "--max-time", "10", "-H", "Host: " + host, "-w",
                                            "\n%{http_code}", "http://127.0.0.1" + path});
  HttpResult result;
  const std::size_t last = r.output.rfind('\n');
  // A failed curl, such as one whose connection closed unanswered, leaves status 0 and an empty
  // body.
  if (r.exit_code != 0 || last == std::string::npos) return result;
  // For output "served by the upstream\n200" this gives status 200 and the body before the
  // newline.
  result.status = std::stoi(r.output.substr(last + 1));
  result.body = r.output.substr(0, last);
  return result;
}

}  // namespace tallwick::sync_it
