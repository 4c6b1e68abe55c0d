#include "platform/hosting/background_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "platform/async/cancellation_binding.h"
#include "platform/core/errors.h"

namespace tallwick::platform::hosting {

namespace asio = boost::asio;

// One run of ExecuteAsync. Shared with its completion handler, which may run after StopAsync gave
// up waiting. Everything in it is touched on the control-plane executor only.
struct BackgroundService::Execution {
  explicit Execution(const async::CancellationToken& start_token) : stopping({start_token}) {}

  async::CancellationSource stopping;
  bool finished = false;
  // The timer StopAsync waits on while ExecuteAsync is still running.
  asio::steady_timer* stop_waiter = nullptr;
};

BackgroundService::BackgroundService() = default;
BackgroundService::~BackgroundService() = default;

void BackgroundService::SetFaultHandler(std::function<void(std::exception_ptr)> handler) {
  fault_handler_ = std::move(handler);
}

asio::awaitable<void> BackgroundService::StartAsync(async::CancellationToken cancellation) {
  if (execution_ && !execution_->finished) {
    throw InvalidOperationError("The background service is already running.");
  }
  auto execution = std::make_shared<Execution>(cancellation);
  execution_ = execution;
  // Kept apart from the co_spawn call: g++ 12 destroys a lambda twice when it shares a
  // full-expression with co_await.
  const auto executor = co_await asio::this_coro::executor;
  co_spawn(executor, ExecuteAsync(execution->stopping.Token()),
           [execution, on_fault = fault_handler_](std::exception_ptr error) {
             execution->finished = true;
             if (execution->stop_waiter) execution->stop_waiter->cancel();
             if (!error) return;
             if (async::IsOperationCanceled(error) && execution->stopping.IsCancellationRequested())
               return;
             if (on_fault) on_fault(error);
           });
}

asio::awaitable<void> BackgroundService::StopAsync(async::CancellationToken cancellation) {
  const std::shared_ptr<Execution> execution = execution_;
  if (!execution) co_return;
  execution->stopping.Cancel();
  if (execution->finished || cancellation.IsCancellationRequested()) co_return;

  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer waiter(executor, asio::steady_timer::time_point::max());
  execution->stop_waiter = &waiter;
  {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    async::CancellationBinding binding(cancellation, executor, state.slot());
    // Ends when ExecuteAsync finishes (the completion cancels the timer) or `cancellation` fires.
    co_await waiter.async_wait(
        asio::bind_cancellation_slot(binding.Slot(), asio::as_tuple(asio::use_awaitable)));
  }
  execution->stop_waiter = nullptr;
}

}  // namespace tallwick::platform::hosting
