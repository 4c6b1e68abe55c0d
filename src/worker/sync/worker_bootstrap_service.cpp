/*
 * Runs the worker's sync with the controller as a hosted background service. ExecuteAsync repeats
 * RunSteadyStateAsync, logging each failed cycle and waiting a growing backoff before the next; a
 * normal return or a host stop ends the loop. A cycle reconciles through ReconcileAsync (GET
 * /worker/bootstrap under reconcile_lock_, then applier_.Apply) and reports through
 * ReportStatusAsync (POST /worker/status). It then runs the generation poll as a separate
 * coroutine while it awaits the hub listener. Work started through Spawn is counted by a task
 * tracker that ExecuteAsync creates first and waits on last, so ExecuteAsync must have begun
 * before any Spawn.
 */
#include "worker/sync/worker_bootstrap_service.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "models/json/app_json_serializer_context.h"
#include "platform/async/async_event.h"
#include "platform/async/awaitable_cancellation.h"
#include "platform/core/errors.h"
#include "platform/http/client/http_client.h"
#include "platform/http/client/http_client_factory.h"
#include "worker/host/controller_http_clients.h"
#include "worker/host/worker_options.h"
#include "worker/state/bootstrap_applier.h"
#include "worker/state/runtime_state.h"
#include "worker/sync/generation_gap.h"

namespace tallwick::worker::sync {

namespace asio = boost::asio;
namespace client = platform::http::client;
using models::AppJsonSerializerContext;
using platform::TimeSpan;
using platform::async::AsyncEvent;
using platform::async::CancellationSource;
using platform::async::CancellationToken;
using platform::async::TaskTracker;
using state::BootstrapApplyResult;

namespace {

// Bounds of the cycle backoff: it starts at the first value and never grows past the second.
constexpr TimeSpan kFirstBackoff = TimeSpan::FromSeconds(5);
constexpr TimeSpan kMaxBackoff = TimeSpan::FromMinutes(5);

// The default for delay_: it converts the TimeSpan to a duration and waits on the shared delay
// helper under the given token.
asio::awaitable<void> SteadyDelayAsync(TimeSpan delay, CancellationToken token) {
  co_await platform::async::DelayAsync(delay.ToDuration(), token);
}

// Joins with "; " and no trailing separator, e.g. {"a","b"} gives "a; b"; an empty list gives an
// empty string.
std::string JoinErrors(const std::vector<std::string>& errors) {
  std::string out;
  for (const std::string& e : errors) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

// GETs `path` and decodes a successful answer; the JSON literal null gives nullopt.
template <class T>
asio::awaitable<std::optional<T>> GetJsonAsync(client::HttpClient& client, const char* path,
                                               CancellationToken cancellation) {
  client::HttpClientRequest request;
  request.uri = path;
  // The token covers the send; the body read below is given none.
  client::HttpClientResponse response = co_await client.SendAsync(std::move(request), cancellation);
  // A non-success status throws before the body is read, so an error page is never decoded as T.
  client::EnsureSuccessStatusCode(response.StatusCode(), response.Reason());
  const std::string text = co_await response.ReadBodyToEndAsync();
  co_return AppJsonSerializerContext::Default().Deserialize<T>(text);
}

}  // namespace

// Two loggers are made, one under this service's category and one under the hub connection's
// category for hub work. An empty delay falls back to SteadyDelayAsync, so delay_ is always
// callable.
WorkerBootstrapService::WorkerBootstrapService(
    client::HttpClientFactory& clients, const host::ResolvedWorkerOptions& options,
    state::RuntimeState& state, state::BootstrapApplier& applier,
    const security::WorkerEnrollmentService& enrollment, const security::CaTrustStore& trust_store,
    platform::logging::LoggerFactory& logs, platform::Guid known_worker_id, DelayFunction delay)
    : clients_(clients),
      options_(options),
      state_(state),
      applier_(applier),
      enrollment_(enrollment),
      trust_store_(trust_store),
      logger_(logs.CreateLogger("Tallwick.Worker.Services.WorkerBootstrapService")),
      hub_logger_(logs.CreateLogger("Tallwick.Platform.Hub.HubConnection")),
      known_worker_id_(known_worker_id),
      delay_(delay ? std::move(delay) : DelayFunction(&SteadyDelayAsync)) {}

WorkerBootstrapService::~WorkerBootstrapService() = default;

platform::Guid WorkerBootstrapService::ReportedWorkerId() const {
  // Reads the snapshot on each call, so the id follows the latest applied bootstrap; with no
  // bootstrap or an empty WorkerId the known id is used, and that id may itself be empty.
  const std::shared_ptr<const state::Snapshot> current = state_.Current();
  if (current->Bootstrap && !current->Bootstrap->WorkerId.IsEmpty())
    return current->Bootstrap->WorkerId;
  return known_worker_id_;
}

void WorkerBootstrapService::EnsureWorkTracker(const asio::any_io_executor& executor) {
  // Only the first call creates the tracker, and later calls keep the first executor; Spawn
  // depends on both fields being set here.
  if (work_) return;
  work_executor_ = executor;
  work_ = std::make_unique<TaskTracker>(executor);
}

void WorkerBootstrapService::Spawn(asio::awaitable<void> work) {
  // Counted before the spawn, so that WaitIdleAsync cannot see an idle tracker between launch and
  // first run. The completion handler drops the exception, so spawned work has to log its own
  // failures.
  work_->Started();
  asio::co_spawn(work_executor_, std::move(work),
                 [tracker = work_.get()](const std::exception_ptr&) { tracker->Finished(); });
}

asio::awaitable<void> WorkerBootstrapService::ExecuteAsync(CancellationToken stopping) {
  const auto executor = co_await asio::this_coro::executor;
  // The tracker takes this coroutine's executor, so hub work runs on the same context as the
  // cycle.
  EnsureWorkTracker(executor);
  // One client serves every cycle and is lent by reference to all nested work, which is why
  // tracked work must end before this frame returns.
  client::HttpClient client = clients_.CreateClient(host::kControllerClient);
  TimeSpan backoff = kFirstBackoff;
  // An exception leaving the loop is held rather than thrown at once, so the wait for tracked work
  // below still runs.
  std::exception_ptr escaped;
  try {
    while (!stopping.IsCancellationRequested()) {
      std::exception_ptr failure;
      try {
        co_await RunSteadyStateAsync(options_, client, stopping);
        // A normal return ends the loop; RunSteadyStateAsync returns only after its listener ends.
        break;
      } catch (const platform::OperationCanceledError&) {
        // A cancellation counts as a stop only when the host's token fired; a cancellation from
        // another token is treated as a failed cycle.
        if (stopping.IsCancellationRequested()) break;
        failure = std::current_exception();
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
      // Exceptions that derive from neither caught type skip this retry and reach the outer
      // handler, which ends the service.
      logger_.LogWarning(failure,
                         "Worker steady-state loop failed; retrying in {Backoff}. HTTP server "
                         "listeners stay up \u2014 traffic is still served from the "
                         "last-known-good bootstrap state.",
                         backoff);
      try {
        co_await delay_(backoff, stopping);
      } catch (const platform::OperationCanceledError&) {
        // A cancelled backoff wait stops the loop only on a host stop; any other cancellation is
        // rethrown and ends the service through the outer catch.
        if (stopping.IsCancellationRequested()) break;
        throw;
      }
      // Doubles after each failure and is not reset by a good cycle: 5, 10, 20, 40, 80, 160 s,
      // then 320 is capped to 300 s.
      backoff = std::min(backoff + backoff, kMaxBackoff);
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  // Hub work still running sees the stopping signal and ends; it uses the client and the lock.
  co_await work_->WaitIdleAsync();
  // Rethrown only once tracked work is idle, so the host sees the original failure.
  if (escaped) std::rethrow_exception(escaped);
}

asio::awaitable<void> WorkerBootstrapService::RunSteadyStateAsync(
    const host::ResolvedWorkerOptions& options, client::HttpClient& client,
    CancellationToken stopping) {
  // A failure of the initial reconcile or of its report throws before the poll starts, so there is
  // nothing to cancel.
  const BootstrapApplyResult result =
      co_await ReconcileAsync(client, "initial-bootstrap", stopping);
  co_await ReportStatusAsync(client, result, stopping);

  // Built over stopping, so the poll ends on a host stop or when it is cancelled by hand after the
  // listener returns.
  CancellationSource poll_signal({stopping});
  const auto executor = co_await asio::this_coro::executor;
  AsyncEvent poll_ended(executor);
  // The poll is not tracked by work_; its handler sets poll_ended, which lives in this frame, and
  // the wait below keeps this frame alive until it does.
  asio::co_spawn(
      executor,
      PollForGenerationGapsAsync(client, options.GenerationPollInterval, poll_signal.Token()),
      [&poll_ended](const std::exception_ptr&) { poll_ended.Set(); });

  std::exception_ptr listener_failure;
  // The listener's failure is held so that the poll is cancelled and awaited before the failure
  // propagates.
  try {
    co_await ListenForHintsAsync(options, client, stopping);
  } catch (...) {
    listener_failure = std::current_exception();
  }
  // Cancelled even after a normal return, since a returning listener means this cycle is over.
  poll_signal.Cancel();
  co_await poll_ended.WaitAsync();  // the poll's own failure, a cancellation, is of no interest
  if (listener_failure) std::rethrow_exception(listener_failure);
}

asio::awaitable<BootstrapApplyResult> WorkerBootstrapService::ReconcileAsync(
    client::HttpClient& client, std::string reason, CancellationToken cancellation) {
  // The lock serialises the reconciles of the initial run, the poll and hub work, so two
  // fetch-and-apply pairs never interleave; a cancellation while waiting ends the call before any
  // fetch.
  const platform::async::AsyncLock::Releaser held =
      co_await reconcile_lock_.AcquireAsync(cancellation);
  std::optional<models::WorkerBootstrapModel> fetched =
      co_await GetJsonAsync<models::WorkerBootstrapModel>(client, "/worker/bootstrap",
                                                          cancellation);
  // A null answer fails the cycle, unlike a rejected bootstrap, which only returns errors.
  if (!fetched) throw platform::InvalidOperationError("Controller bootstrap response was empty.");
  const auto bootstrap = std::make_shared<const models::WorkerBootstrapModel>(std::move(*fetched));
  // On errors the prior state stays in force; the result is logged and returned, not thrown.
  BootstrapApplyResult result = applier_.Apply(bootstrap);
  if (result.HasErrors()) {
    logger_.LogWarning(
        "Rejected bootstrap from {Reason} at {ConfigGeneration}/{CertificateGeneration}; "
        "retaining prior state. Errors: {Errors}",
        reason, bootstrap->ConfigGeneration, bootstrap->CertificateGeneration,
        JoinErrors(result.Errors()));
  } else {
    // An absent site list is logged as 0 sites.
    const std::int64_t sites =
        bootstrap->Sites ? static_cast<std::int64_t>(bootstrap->Sites->size()) : 0;
    logger_.LogInformation(
        "Applied bootstrap from {Reason} at {ConfigGeneration}/{CertificateGeneration} with "
        "{SiteCount} site(s).",
        reason, bootstrap->ConfigGeneration, bootstrap->CertificateGeneration, sites);
  }
  // The lock is released when `held` leaves scope, after the log line.
  co_return result;
}

asio::awaitable<void> WorkerBootstrapService::ReportStatusAsync(client::HttpClient& client,
                                                                const BootstrapApplyResult& result,
                                                                CancellationToken cancellation) {
  // Read after the apply: on a rejection it still holds the prior bootstrap, so the report gives
  // the generations actually in force.
  const std::shared_ptr<const state::Snapshot> current = state_.Current();
  const models::WorkerBootstrapModel* applied = current->Bootstrap.get();
  models::WorkerStatusUpdateModel report;
  report.WorkerId = ReportedWorkerId();
  // Degraded on any apply error, even though the prior state keeps serving.
  report.Status =
      result.HasErrors() ? models::WorkerStatusModel::Degraded : models::WorkerStatusModel::Healthy;
  // Both generations are 0 when nothing has ever been applied.
  report.AppliedConfigGeneration = applied ? applied->ConfigGeneration : 0;
  report.AppliedCertificateGeneration = applied ? applied->CertificateGeneration : 0;
  if (result.HasErrors()) report.LastError = JoinErrors(result.Errors());

  client::HttpClientRequest request;
  request.method = "POST";
  request.uri = "/worker/status";
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  request.body = std::make_unique<client::StringBodySource>(
      AppJsonSerializerContext::Default().Serialize(report));
  // A failed send throws; a non-success status does not.
  client::HttpClientResponse response = co_await client.SendAsync(std::move(request), cancellation);
  // Read to its end so that the connection goes back to the pool; neither status nor content
  // matters.
  co_await response.ReadBodyToEndAsync();
}

asio::awaitable<void> WorkerBootstrapService::PollForGenerationGapsAsync(
    client::HttpClient& client, TimeSpan interval, CancellationToken cancellation) {
  // A non-positive interval turns polling off, and the cycle sees a poll that has already
  // finished.
  if (interval <= TimeSpan::Zero()) co_return;
  using Clock = std::chrono::steady_clock;
  // Ticks come one interval apart; when handling a tick took longer than that, the ticks that
  // fell due meanwhile collapse into one that follows at once.
  TimeSpan wait = interval;
  while (true) {
    // The loop ends only through an exception, as when the token fires during this wait.
    co_await delay_(wait, cancellation);
    // Taken after the wait, so only the time spent handling the tick is subtracted from the next
    // wait.
    const Clock::time_point tick = Clock::now();
    try {
      const std::optional<models::WorkerGenerationsModel> observed =
          co_await GetJsonAsync<models::WorkerGenerationsModel>(client, "/worker/generations",
                                                                cancellation);
      // A null answer skips this tick.
      if (observed) {
        const std::shared_ptr<const state::Snapshot> current = state_.Current();
        const models::WorkerBootstrapModel* applied = current->Bootstrap.get();
        // The applied bootstrap may be null here, as when nothing has been applied yet.
        if (GenerationGap::ShouldReconcile(applied, *observed)) {
          logger_.LogInformation(
              "Generation gap detected (applied {AppliedConfig}/{AppliedCert}, controller "
              "{ObservedConfig}/{ObservedCert}); reconciling.",
              applied ? applied->ConfigGeneration : 0, applied ? applied->CertificateGeneration : 0,
              observed->ConfigGeneration, observed->CertificateGeneration);
          const BootstrapApplyResult result =
              co_await ReconcileAsync(client, "generation-poll", cancellation);
          co_await ReportStatusAsync(client, result, cancellation);
        }
      }
    } catch (const platform::OperationCanceledError&) {
      // A cancellation while the token has not fired is handled like any failed tick, and the poll
      // goes on.
      if (cancellation.IsCancellationRequested()) throw;
      logger_.LogWarning(std::current_exception(),
                         "Generation poll failed; will retry on next tick.");
    } catch (const std::exception&) {
      logger_.LogWarning(std::current_exception(),
                         "Generation poll failed; will retry on next tick.");
    }
    const TimeSpan took = TimeSpan::FromDuration(Clock::now() - tick);
    // Example: with a 30 s interval, 12 s of handling gives an 18 s wait; 45 s of handling gives
    // 0, so the next tick runs at once.
    wait = took >= interval ? TimeSpan::Zero() : interval - took;
  }
}

}  // namespace tallwick::worker::sync
