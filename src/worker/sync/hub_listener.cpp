// The hub listener of one synchronisation cycle: one hub connection with the controller's
// certificate check, the client certificate current when the cycle began and an endless
// reconnection schedule; hints and reconnections reconcile, a closed connection is restarted.
#include <boost/asio/this_coro.hpp>

#include "models/json/app_json_serializer_context.h"
#include "platform/async/async_event.h"
#include "platform/async/awaitable_cancellation.h"
#include "platform/core/errors.h"
#include "platform/hub/hub_connection.h"
#include "worker/host/controller_http_clients.h"
#include "worker/host/worker_options.h"
#include "worker/security/worker_enrollment_service.h"
#include "worker/state/bootstrap_applier.h"
#include "worker/sync/infinite_hub_retry_policy.h"
#include "worker/sync/worker_bootstrap_service.h"

namespace tallwick::worker::sync {

namespace asio = boost::asio;
namespace client = platform::http::client;
namespace hub = platform::hub;
using platform::TimeSpan;
using platform::async::CancellationSource;
using platform::async::CancellationToken;

namespace {

// The wait between a Closed event and the restart attempt; the warning in OnClosedAsync names the
// same 5s.
constexpr TimeSpan kRestartDelay = TimeSpan::FromSeconds(5);

// An already finished awaitable for handlers that must return one while their own work runs
// separately through Spawn.
asio::awaitable<void> CompletedAsync() {
  co_return;
}

}  // namespace

// Shared by the listener and its closed handler; the handlers hold it weakly, so the connection
// (which holds the handlers) does not keep it alive.
struct WorkerBootstrapService::HubListener {
  // ended is linked to stopping, so a stop request also fires it and ends the wait in
  // ListenForHintsAsync.
  explicit HubListener(CancellationToken stopping) : ended({stopping}) {}

  std::unique_ptr<hub::HubConnection> connection;
  // Fired by the stopping signal or by a failed restart.
  CancellationSource ended;
  // Set only by a failed restart; ListenForHintsAsync rethrows it after disposing the connection.
  std::exception_ptr restart_failure;
};

asio::awaitable<void> WorkerBootstrapService::ListenForHintsAsync(
    const host::ResolvedWorkerOptions& options, client::HttpClient& client,
    CancellationToken stopping) {
  const auto executor = co_await asio::this_coro::executor;
  EnsureWorkTracker(executor);

  client::HttpClientHandlerSettings transport;
  transport.server_certificate_check =
      host::ControllerServerCertificateCheck(options, trust_store_);
  // Fixed for this connection's reconnections and restarts; the next cycle takes a renewed one.
  transport.client_certificate =
      [certificate = enrollment_.Current()]() -> std::optional<platform::crypto::Certificate> {
    // Without an enrolled certificate the connection goes without a client certificate; the copy
    // is taken once, so every call returns the same one.
    if (!certificate) return std::nullopt;
    return *certificate;
  };
  hub::HubConnectionOptions settings{
      .url = options.ControllerBaseUrl.Resolve("/worker/config-hints"),
      .transport = std::move(transport),
      .reconnect_policy = std::make_shared<InfiniteHubRetryPolicy>(),
  };

  const auto listener = std::make_shared<HubListener>(stopping);
  listener->connection =
      std::make_unique<hub::HubConnection>(executor, std::move(settings), hub_logger_);
  hub::HubConnection& connection = *listener->connection;
  client::HttpClient* const cycle_client = &client;
  // The client is captured as a raw pointer, so it must outlive the connection, which is disposed
  // before this coroutine returns.
  connection.On("configHint", [this, cycle_client, stopping](std::vector<std::string> arguments) {
    return OnHintAsync(*cycle_client, stopping, std::move(arguments));
  });
  // The reconcile runs in the background so that the hub does not wait for it; its reason becomes
  // "signalr-reconnected".
  connection.OnReconnected([this, cycle_client, stopping](const std::optional<std::string>&) {
    Spawn(ReconcileForHubAsync(*cycle_client, stopping, std::nullopt));
    return CompletedAsync();
  });
  // Held weakly because the connection owns this handler; a strong pointer would form the cycle
  // listener, connection, handler, listener.
  const std::weak_ptr<HubListener> weak = listener;
  connection.OnClosed([this, weak, stopping](std::exception_ptr failure) {
    return OnClosedAsync(weak.lock(), stopping, std::move(failure));
  });

  // A failing first start propagates to the caller; closes after that are handled by
  // OnClosedAsync.
  co_await connection.StartAsync(stopping);
  co_await platform::async::WaitForCancellationAsync(listener->ended.Token());
  co_await connection.DisposeAsync();
  // Rethrown only after disposal, so the caller sees the failed restart as this cycle's error.
  if (listener->restart_failure) std::rethrow_exception(listener->restart_failure);
}

asio::awaitable<void> WorkerBootstrapService::OnHintAsync(client::HttpClient& client,
                                                          CancellationToken stopping,
                                                          std::vector<std::string> arguments) {
  // Zero or two arguments throw into the hub client before any work is counted.
  if (arguments.size() != 1) {
    throw platform::ArgumentError("arguments", "configHint takes one argument.");
  }
  const std::optional<models::NotificationHintModel> hint =
      models::AppJsonSerializerContext::Default().Deserialize<models::NotificationHintModel>(
          arguments.front(), models::JsonProfile::Hub());
  // A JSON null argument deserialises to nullopt and is refused.
  if (!hint) throw platform::ArgumentError("arguments", "The configHint argument is null.");
  // Started comes after validation, and the Finish guard calls Finished on every exit, including
  // an exception from the reconcile, so the count stays balanced.
  work_->Started();
  // The hub client waits for the hint's work; counted like the work this service spawns.
  struct Finish {
    platform::async::TaskTracker* tracker;
    ~Finish() { tracker->Finished(); }
  } finish{work_.get()};
  co_await ReconcileForHubAsync(client, stopping, models::ToString(hint->EventType));
}

asio::awaitable<void> WorkerBootstrapService::ReconcileForHubAsync(
    client::HttpClient& client, CancellationToken stopping,
    std::optional<std::string> hint_event_type) {
  // Once stopping is requested, neither a reconcile nor a status report runs.
  if (stopping.IsCancellationRequested()) co_return;
  try {
    // For example, a hint of some event type gives "hint:" followed by that type's text.
    const std::string reason =
        hint_event_type ? "hint:" + *hint_event_type : std::string("signalr-reconnected");
    const state::BootstrapApplyResult result = co_await ReconcileAsync(client, reason, stopping);
    // Reached only when the reconcile returned; a thrown reconcile skips the report.
    co_await ReportStatusAsync(client, result, stopping);
  } catch (const std::exception&) {
    // Logged and not rethrown, so one failed reconcile neither ends the listener nor reaches the
    // hub client.
    if (hint_event_type) {
      logger_.LogWarning(std::current_exception(), "Failed to reconcile after hint {EventType}.",
                         *hint_event_type);
    } else {
      logger_.LogWarning(std::current_exception(), "Failed to reconcile after SignalR reconnect.");
    }
  }
}

asio::awaitable<void> WorkerBootstrapService::OnClosedAsync(std::shared_ptr<HubListener> listener,
                                                            CancellationToken stopping,
                                                            std::exception_ptr failure) {
  // After a stop request, or once the listener is gone (the weak lock failed), a close is final.
  if (stopping.IsCancellationRequested() || !listener) co_return;
  logger_.LogWarning(failure,
                     "SignalR connection entered Closed state; restarting after 5s. If this fires "
                     "repeatedly check the controller-side hub auth / cert pinning.");
  try {
    co_await delay_(kRestartDelay, stopping);
    co_await listener->connection->StartAsync(stopping);
  } catch (const platform::OperationCanceledError&) {
    // Cancellation during the delay or the start is the normal way out at shutdown and records no
    // failure.
    co_return;
  } catch (const std::exception&) {
    logger_.LogWarning(std::current_exception(),
                       "Re-Start after Closed failed; the outer steady-state loop will retry.");
    // Stored before Cancel so the woken ListenForHintsAsync finds the failure and rethrows it.
    listener->restart_failure = std::current_exception();
    listener->ended.Cancel();
  }
}

}  // namespace tallwick::worker::sync
