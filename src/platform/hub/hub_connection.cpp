/*
 * Runs the hub connection's lifecycle on one executor. StartAsync connects a first session, and
 * then a detached RunAsync coroutine drives that session. When the session ends, RunAsync either
 * reconnects through the retry policy or closes. Each start creates a ConnectionRun that holds the
 * stop signal, the current session and a completion. StopAsync marks that run as stopping, cancels
 * it and waits for its completion, which CloseAsync or a failed start sets. HubConnection forwards
 * to a shared Impl so that coroutines in flight keep it alive, while Shutdown clears every handler
 * so user code is not called afterwards.
 */
#include "platform/hub/hub_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <utility>

#include "platform/async/awaitable_cancellation.h"
#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/hub/hub_session.h"

namespace tallwick::platform::hub {

namespace asio = boost::asio;

namespace {

// Completes every waiter once Set() was called (a timer that only a cancel ends).
class Completion {
 public:
  // The timer's expiry is the largest time point, so it never fires on its own; only the cancel in
  // Set wakes its waiters.
  explicit Completion(const asio::any_io_executor& executor)
      : timer_(executor, std::chrono::steady_clock::time_point::max()) {}
  void Set() {
    // done_ is set before the cancel so that waiters woken by the cancel see it and leave their
    // loop.
    done_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> WaitAsync() {
    // as_tuple turns the cancellation error into a value, so the wait does not throw. Once done_
    // is true, a later WaitAsync returns without waiting.
    while (!done_)
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;
  bool done_ = false;
};

}  // namespace

// One run of the connection, from StartAsync to the closed event: its stop signal, its current
// session and what StopAsync waits for.
struct ConnectionRun {
  explicit ConnectionRun(const asio::any_io_executor& executor) : finished(executor) {}
  async::CancellationSource stop;
  // Set by StopAsync or Shutdown; each later step of the run checks it to drop a new session and
  // to close without a failure.
  bool stopping = false;
  // Null before the first connect succeeds and between sessions while reconnecting.
  std::shared_ptr<HubSession> session;
  // Set once the run is over; StopAsync waits on it.
  Completion finished;
};

// Derived from enable_shared_from_this so that StartAsync can hand the detached RunAsync a strong
// reference to this object.
class HubConnection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, HubConnectionOptions options, logging::Logger logger)
      : executor_(std::move(executor)), options_(std::move(options)), logger_(std::move(logger)) {
    // The session settings are filled once here from the options and shared by every connect and
    // reconnect.
    settings_.url = options_.url.ToString();
    settings_.keep_alive_interval = options_.keep_alive_interval;
    settings_.server_timeout = options_.server_timeout;
    settings_.handshake_timeout = options_.handshake_timeout;
  }

  asio::awaitable<void> StartAsync(async::CancellationToken cancellation);
  asio::awaitable<void> StopAsync();
  void Shutdown() noexcept;

  asio::any_io_executor executor_;
  HubConnectionOptions options_;
  logging::Logger logger_;
  HubSessionSettings settings_;
  // Built on the first connect and reused for every later connect and reconnect.
  std::optional<http::client::HttpClient> client_;
  std::map<std::string, InvocationHandler> handlers_;  // by lower-case method name
  ReconnectingHandler reconnecting_;
  ReconnectedHandler reconnected_;
  ClosedHandler closed_;
  HubConnectionState state_ = HubConnectionState::Disconnected;
  // The current run. A run that ends clears it only if it is still current, so an older run cannot
  // reset a newer one.
  std::shared_ptr<ConnectionRun> run_;
  bool disposed_ = false;

 private:
  http::client::HttpClient& Client();
  asio::awaitable<std::shared_ptr<HubSession>> ConnectAsync(async::CancellationToken token);
  static asio::awaitable<void> RunAsync(std::shared_ptr<Impl> self,
                                        std::shared_ptr<ConnectionRun> run);
  asio::awaitable<std::shared_ptr<HubSession>> ReconnectAsync(ConnectionRun& run,
                                                              std::exception_ptr& reason);
  asio::awaitable<std::optional<std::string>> InvokeAsync(const HubMessage& message);
  asio::awaitable<void> CloseAsync(ConnectionRun& run, const std::exception_ptr& failure);
};

http::client::HttpClient& HubConnection::Impl::Client() {
  if (!client_) {
    http::client::HttpClientHandlerSettings transport = options_.transport;
    // The WebSocket upgrade needs HTTP/1.1.
    transport.alpn_protocols = {"http/1.1"};
    // The copy of the caller's transport settings keeps their TLS checks and client certificate
    // and changes only the ALPN list.
    client_.emplace(http::client::HttpClientHandler::Create(std::move(transport)));
  }
  return *client_;
}

asio::awaitable<std::shared_ptr<HubSession>> HubConnection::Impl::ConnectAsync(
    async::CancellationToken token) {
  auto connect = HubSession::ConnectAsync(settings_, Client(), token, logger_);
  co_return co_await std::move(connect);
}

// Only a Disconnected connection can start. A StartAsync during connecting or while connected
// therefore throws, while one from the closed handler is allowed because CloseAsync has already
// set Disconnected.
asio::awaitable<void> HubConnection::Impl::StartAsync(async::CancellationToken cancellation) {
  if (state_ != HubConnectionState::Disconnected) {
    throw InvalidOperationError(
        "The HubConnection cannot be started if it is not in the Disconnected state.");
  }
  if (disposed_) throw InvalidOperationError("The HubConnection has been disposed.");
  // Checked before any run exists, so a cancelled start leaves nothing to undo.
  cancellation.ThrowIfCancellationRequested();
  auto run = std::make_shared<ConnectionRun>(executor_);
  // The run becomes current before the first suspension, so a StopAsync during the connect finds
  // it and sets stopping.
  run_ = run;
  state_ = HubConnectionState::Connecting;
  logger_.LogDebug("Starting the hub connection to {Url}.", settings_.url);
  std::shared_ptr<HubSession> session;
  try {
    // The connect ends on either the caller's cancellation or this run's stop signal.
    async::CancellationSource linked{cancellation, run->stop.Token()};
    const async::CancellationToken token = linked.Token();
    session = co_await ConnectAsync(token);
  } catch (...) {
    // A failed start clears the run and sets finished, so a waiting StopAsync returns. The error
    // is rethrown, and no closed event is raised.
    if (run_ == run) {
      run_.reset();
      state_ = HubConnectionState::Disconnected;
    }
    run->finished.Set();
    throw;
  }
  // A stop that arrived during the connect but did not cancel it: the new session is aborted and
  // the start reports cancellation.
  if (run->stopping) {
    session->Abort();
    run_.reset();
    state_ = HubConnectionState::Disconnected;
    run->finished.Set();
    throw OperationCanceledError();
  }
  run->session = session;
  state_ = HubConnectionState::Connected;
  logger_.LogInformation("Hub connection started.");
  // Detached, so the run goes on after StartAsync returns; the strong reference keeps Impl alive
  // until the run closes.
  asio::co_spawn(executor_, RunAsync(shared_from_this(), run), asio::detached);
}

// Produces the completion's error text, or nullopt when the handler finished. A missing handler or
// a disposed connection yields an error text rather than an exception.
asio::awaitable<std::optional<std::string>> HubConnection::Impl::InvokeAsync(
    const HubMessage& message) {
  const auto found = handlers_.find(AsciiLower(message.target));
  if (disposed_ || found == handlers_.end()) {
    logger_.LogWarning("No handler for the hub method {Method}.", message.target);
    co_return "Client did not provide a handler for '" + message.target + "'.";
  }
  // Copied so that re-registering the method, or Shutdown clearing handlers_, while the handler is
  // suspended cannot destroy the running function.
  const InvocationHandler handler = found->second;
  try {
    auto call = handler(message.arguments);
    co_await std::move(call);
  } catch (...) {
    logger_.LogError(std::current_exception(), "The handler of the hub method {Method} failed.",
                     message.target);
    co_return std::string("An error occurred in the client's handler of '") + message.target + "'.";
  }
  co_return std::nullopt;
}

asio::awaitable<void> HubConnection::Impl::RunAsync(std::shared_ptr<Impl> self,
                                                    std::shared_ptr<ConnectionRun> run) {
  // The runner holds Impl only weakly. A dispatch after Impl is gone answers with an error text
  // instead of keeping Impl alive.
  HubInvocationRunner runner =
      [weak = std::weak_ptr<Impl>(self)](
          const HubMessage& message) -> asio::awaitable<std::optional<std::string>> {
    const std::shared_ptr<Impl> impl = weak.lock();
    if (!impl) co_return std::string("The connection is gone.");
    co_return co_await impl->InvokeAsync(message);
  };
  for (;;) {
    const HubSessionEnd end = co_await run->session->RunAsync(runner);
    // Released at once, so ConnectionId and StopAsync see no session while reconnecting.
    run->session.reset();
    // Closes instead of reconnecting when stopping, when the session end forbids a reconnect, or
    // when no retry policy is set. A requested stop closes without a failure.
    if (run->stopping || !end.reconnect_allowed || !self->options_.reconnect_policy) {
      const std::exception_ptr failure = run->stopping ? nullptr : end.failure;
      co_await self->CloseAsync(*run, failure);
      co_return;
    }
    self->state_ = HubConnectionState::Reconnecting;
    self->logger_.LogWarning(end.failure, "The hub connection was lost; reconnecting.");
    if (self->reconnecting_ && !self->disposed_) {
      // Copied before the call so that replacing the handler from inside it cannot destroy the
      // running function.
      const ReconnectingHandler handler = self->reconnecting_;
      try {
        handler(end.failure);
      } catch (...) {
        self->logger_.LogError(std::current_exception(), "The reconnecting handler failed.");
      }
    }
    // Starts as the failure that ended the session, and ReconnectAsync replaces it with each
    // failed attempt's error, so the closed event gets the latest one.
    std::exception_ptr reason = end.failure;
    std::shared_ptr<HubSession> session = co_await self->ReconnectAsync(*run, reason);
    if (!session) {
      const std::exception_ptr failure = run->stopping ? nullptr : reason;
      co_await self->CloseAsync(*run, failure);
      co_return;
    }
    run->session = session;
    self->state_ = HubConnectionState::Connected;
    self->logger_.LogInformation("Hub connection reconnected.");
    if (self->reconnected_ && !self->disposed_) {
      // Copied for the same reason as the reconnecting handler; a throw is only logged and the
      // connection stays Connected.
      const ReconnectedHandler handler = self->reconnected_;
      try {
        auto call = handler(session->ConnectionId());
        co_await std::move(call);
      } catch (...) {
        self->logger_.LogError(std::current_exception(), "The reconnected handler failed.");
      }
    }
  }
}

// Before each attempt it asks the policy, giving the attempts so far, the time since the
// reconnection began and the last failure. It returns null when stopping or when the policy gives
// up. Example: with delays 0 ms, 2000 ms and then nullopt, the first attempt connects at once, the
// second waits 2 s, and the third query gives up, logging 2 attempts.
asio::awaitable<std::shared_ptr<HubSession>> HubConnection::Impl::ReconnectAsync(
    ConnectionRun& run, std::exception_ptr& reason) {
  const auto began = std::chrono::steady_clock::now();
  for (std::int64_t attempts = 0;; ++attempts) {
    if (run.stopping) co_return nullptr;
    RetryContext context;
    context.PreviousRetryCount = attempts;
    context.ElapsedTime = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    context.RetryReason = reason;
    const std::optional<std::chrono::milliseconds> delay =
        options_.reconnect_policy->NextRetryDelay(context);
    if (!delay) {
      logger_.LogInformation("Giving up reconnecting after {Attempts} attempts.", attempts);
      co_return nullptr;
    }
    const async::CancellationToken stop = run.stop.Token();
    try {
      // A zero delay skips the timer. Both the wait and the connect end on the run's stop signal.
      if (delay->count() > 0) co_await async::DelayAsync(*delay, stop);
      std::shared_ptr<HubSession> session = co_await ConnectAsync(stop);
      // A stop that came during the connect without cancelling it: the new session is aborted.
      if (run.stopping) {
        session->Abort();
        co_return nullptr;
      }
      co_return session;
    } catch (...) {
      // A stop that cancelled the wait or the connect ends the reconnection quietly instead of
      // counting as a failed attempt.
      if (run.stopping) co_return nullptr;
      logger_.LogWarning(std::current_exception(), "Reconnect attempt {Attempt} failed.",
                         attempts + 1);
      reason = std::current_exception();
    }
  }
}

asio::awaitable<void> HubConnection::Impl::CloseAsync(ConnectionRun& run,
                                                      const std::exception_ptr& failure) {
  // The run is cleared before the closed handler runs, so the handler sees Disconnected and may
  // call StartAsync again.
  if (run_.get() == &run) {
    run_.reset();
    state_ = HubConnectionState::Disconnected;
  }
  if (failure) {
    logger_.LogWarning(failure, "Hub connection closed with an error.");
  } else {
    logger_.LogInformation("Hub connection closed.");
  }
  if (closed_ && !disposed_) {
    const ClosedHandler handler = closed_;
    try {
      auto call = handler(failure);
      co_await std::move(call);
    } catch (...) {
      logger_.LogError(std::current_exception(), "The closed handler failed.");
    }
  }
  // Set last, so StopAsync returns only after the closed handler has finished.
  run.finished.Set();
}

// Cancels a pending connect or delay through the stop signal and stops a live session. It then
// waits until CloseAsync or a failed start sets finished.
asio::awaitable<void> HubConnection::Impl::StopAsync() {
  const std::shared_ptr<ConnectionRun> run = run_;
  if (!run) co_return;
  run->stopping = true;
  run->stop.Cancel();
  if (run->session) run->session->Stop();
  co_await run->finished.WaitAsync();
}

// Synchronous for the destructor. It marks the object disposed and drops every handler, signals
// the run to stop and aborts a live session without waiting for it.
void HubConnection::Impl::Shutdown() noexcept {
  disposed_ = true;
  handlers_.clear();
  reconnecting_ = nullptr;
  reconnected_ = nullptr;
  closed_ = nullptr;
  if (const std::shared_ptr<ConnectionRun> run = run_) {
    run->stopping = true;
    // A throwing Cancel must not escape this noexcept function.
    try {
      run->stop.Cancel();
    } catch (...) {
    }
    if (run->session) run->session->Abort();
  }
}

HubConnection::HubConnection(asio::any_io_executor executor, HubConnectionOptions options,
                             logging::Logger logger)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options), std::move(logger))) {}

// Does not wait for the run; a detached RunAsync keeps Impl alive until it closes, with disposed_
// set so that no handler is called.
HubConnection::~HubConnection() {
  impl_->Shutdown();
}

void HubConnection::On(std::string method, InvocationHandler handler) {
  impl_->handlers_[AsciiLower(method)] = std::move(handler);
}

void HubConnection::OnReconnecting(ReconnectingHandler handler) {
  impl_->reconnecting_ = std::move(handler);
}

void HubConnection::OnReconnected(ReconnectedHandler handler) {
  impl_->reconnected_ = std::move(handler);
}

void HubConnection::OnClosed(ClosedHandler handler) {
  impl_->closed_ = std::move(handler);
}

asio::awaitable<void> HubConnection::StartAsync(async::CancellationToken cancellation) {
  // The implementation outlives this object while an operation on it runs.
  const std::shared_ptr<Impl> impl = impl_;
  auto start = impl->StartAsync(std::move(cancellation));
  co_await std::move(start);
}

asio::awaitable<void> HubConnection::StopAsync() {
  const std::shared_ptr<Impl> impl = impl_;
  co_await impl->StopAsync();
}

asio::awaitable<void> HubConnection::DisposeAsync() {
  const std::shared_ptr<Impl> impl = impl_;
  // Stopping and waiting first lets the closed handler still run; only then are the handlers
  // dropped.
  co_await impl->StopAsync();
  impl->Shutdown();
}

HubConnectionState HubConnection::State() const noexcept {
  return impl_->state_;
}

std::optional<std::string> HubConnection::ConnectionId() const {
  // Each step is checked because the session is absent while connecting or reconnecting.
  if (impl_->state_ != HubConnectionState::Connected || !impl_->run_ || !impl_->run_->session) {
    return std::nullopt;
  }
  return impl_->run_->session->ConnectionId();
}

}  // namespace tallwick::platform::hub
