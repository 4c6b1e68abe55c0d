#pragma once

// Keeps the applied state in step with the controller. Each cycle fetches and applies the whole
// bootstrap, reports the outcome, then runs the generation poll beside the hub listener until the
// host stops or the cycle fails; a failed cycle is retried after a backoff that doubles from 5 s
// to 5 minutes and is never reset. Every reconcile (initial, poll, hint, hub reconnection) holds
// one lock around fetch, apply and log line; status reports run outside it. Nothing here touches
// the applied state while the controller is away: the worker serves the last bootstrap applied.
//
// Everything runs on the control-plane context (one thread): the cycle, the poll and the work the
// hub's handlers start are separate coroutines on it, and the service waits for all of them
// before it ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/async_lock.h"
#include "platform/async/cancellation.h"
#include "platform/core/guid.h"
#include "platform/core/time_span.h"
#include "platform/hosting/background_service.h"
#include "platform/logging/logger.h"
#include "platform/logging/logger_factory.h"

namespace tallwick::platform::http::client {
class HttpClient;
class HttpClientFactory;
}  // namespace tallwick::platform::http::client

namespace tallwick::platform::async {
class TaskTracker;
}

namespace tallwick::worker::host {
class ResolvedWorkerOptions;
}

namespace tallwick::worker::security {
class CaTrustStore;
class WorkerEnrollmentService;
}  // namespace tallwick::worker::security

namespace tallwick::worker::state {
class BootstrapApplier;
class BootstrapApplyResult;
class RuntimeState;
}  // namespace tallwick::worker::state

namespace tallwick::worker::sync {

class WorkerBootstrapService final : public platform::hosting::BackgroundService {
 public:
  // Waits for a duration; throws OperationCanceledError when the token fires first.
  using DelayFunction = std::function<boost::asio::awaitable<void>(
      platform::TimeSpan, platform::async::CancellationToken)>;

  // Every argument must outlive the service. `known_worker_id` is the worker's id from the
  // identity sidecar (empty when it holds none); status reports carry it until an applied
  // bootstrap names the worker. `delay` defaults to a steady timer (the backoff, the poll's ticks
  // and the hub restart's wait); tests pass their own to move time.
  WorkerBootstrapService(platform::http::client::HttpClientFactory& clients,
                         const host::ResolvedWorkerOptions& options, state::RuntimeState& state,
                         state::BootstrapApplier& applier,
                         const security::WorkerEnrollmentService& enrollment,
                         const security::CaTrustStore& trust_store,
                         platform::logging::LoggerFactory& logs,
                         platform::Guid known_worker_id = {}, DelayFunction delay = {});
  ~WorkerBootstrapService() override;

  std::string_view Name() const override { return "WorkerBootstrapService"; }

  // One cycle: the initial reconcile and its report, then the poll beside the hub listener. Ends
  // when `stopping` fires; fails with the first failure of the initial reconcile, its report or
  // the listener.
  boost::asio::awaitable<void> RunSteadyStateAsync(const host::ResolvedWorkerOptions& options,
                                                   platform::http::client::HttpClient& client,
                                                   platform::async::CancellationToken stopping);

  // Under the reconcile lock: fetches the bootstrap, applies it and logs the outcome. A rejected
  // bootstrap is a result with errors, not a failure; a JSON null answer throws
  // InvalidOperationError.
  boost::asio::awaitable<state::BootstrapApplyResult> ReconcileAsync(
      platform::http::client::HttpClient& client, std::string reason,
      platform::async::CancellationToken cancellation);

  // POSTs the status built from `result` and the bootstrap applied now; the answer's status and
  // content are not examined.
  boost::asio::awaitable<void> ReportStatusAsync(platform::http::client::HttpClient& client,
                                                 const state::BootstrapApplyResult& result,
                                                 platform::async::CancellationToken cancellation);

  // Polls the controller's generations every `interval` (none when zero or negative) and
  // reconciles on a gap. Ends with OperationCanceledError when `cancellation` fires.
  boost::asio::awaitable<void> PollForGenerationGapsAsync(
      platform::http::client::HttpClient& client, platform::TimeSpan interval,
      platform::async::CancellationToken cancellation);

  // Holds the hub connection of one cycle: hints and reconnections reconcile, a closed connection
  // is restarted after 5 s. Ends when `stopping` fires; fails when the connection cannot be
  // started, or restarted after it closed.
  boost::asio::awaitable<void> ListenForHintsAsync(const host::ResolvedWorkerOptions& options,
                                                   platform::http::client::HttpClient& client,
                                                   platform::async::CancellationToken stopping);

  // The worker id the next status report carries: the applied bootstrap's, else the known one.
  platform::Guid ReportedWorkerId() const;

 protected:
  boost::asio::awaitable<void> ExecuteAsync(platform::async::CancellationToken stopping) override;

 private:
  struct HubListener;

  // Runs `work` beside the caller, counted so that the service ends only after it.
  void Spawn(boost::asio::awaitable<void> work);
  void EnsureWorkTracker(const boost::asio::any_io_executor& executor);
  // The work of a hint (`hint_event_type` set) or of a hub reconnection: a reconcile and its
  // report. Never runs when `stopping` fired before it started; its failures are logged.
  boost::asio::awaitable<void> ReconcileForHubAsync(platform::http::client::HttpClient& client,
                                                    platform::async::CancellationToken stopping,
                                                    std::optional<std::string> hint_event_type);
  boost::asio::awaitable<void> OnHintAsync(platform::http::client::HttpClient& client,
                                           platform::async::CancellationToken stopping,
                                           std::vector<std::string> arguments);
  boost::asio::awaitable<void> OnClosedAsync(std::shared_ptr<HubListener> listener,
                                             platform::async::CancellationToken stopping,
                                             std::exception_ptr failure);

  platform::http::client::HttpClientFactory& clients_;
  const host::ResolvedWorkerOptions& options_;
  state::RuntimeState& state_;
  state::BootstrapApplier& applier_;
  const security::WorkerEnrollmentService& enrollment_;
  const security::CaTrustStore& trust_store_;
  platform::logging::Logger logger_;
  platform::logging::Logger hub_logger_;
  platform::Guid known_worker_id_;
  DelayFunction delay_;
  platform::async::AsyncLock reconcile_lock_;
  // The coroutines running beside the cycle loop (poll, hub work); set while ExecuteAsync runs.
  boost::asio::any_io_executor work_executor_;
  std::unique_ptr<platform::async::TaskTracker> work_;
};

}  // namespace tallwick::worker::sync
