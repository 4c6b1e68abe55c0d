/*
 * Implements the timer-based waits. DelayAsync and WaitForCancellationAsync each build a
 * steady_timer on the awaiting coroutine's executor and hand it to WaitTimerAsync. WaitTimerAsync
 * ties the token and the enclosing coroutine's slot to the timer's wait through a
 * CancellationBinding. An expiry returns true, a token-caused abort returns false, and any other
 * error is rethrown.
 */
#include "platform/async/awaitable_cancellation.h"

#include <boost/asio/as_tuple.hpp>

namespace tallwick::platform::async {

namespace {

// Waits on `timer` until it expires or `token` is cancelled; returns whether it expired.
boost::asio::awaitable<bool> WaitTimerAsync(boost::asio::steady_timer& timer,
                                            const CancellationToken& token) {
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  const boost::asio::cancellation_slot upstream = state.slot();
  // Declared before the wait, so it is destroyed on this executor only after the wait completed,
  // as the binding requires.
  CancellationBinding binding(token, timer.get_executor(), upstream);
  auto [error] = co_await timer.async_wait(boost::asio::bind_cancellation_slot(
      binding.Slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (!error) co_return true;
  // Aborted by someone other than the token: report it as Asio would.
  if (!token.IsCancellationRequested()) throw boost::system::system_error(error);
  co_return false;
}

}  // namespace

boost::asio::awaitable<void> DelayAsync(std::chrono::steady_clock::duration duration,
                                        CancellationToken token) {
  token.ThrowIfCancellationRequested();
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, duration);
  const bool expired = co_await WaitTimerAsync(timer, token);
  if (!expired) throw OperationCanceledError();
}

boost::asio::awaitable<void> WaitForCancellationAsync(CancellationToken token) {
  if (token.IsCancellationRequested()) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  // A deadline of time_point::max() never expires, so only the token (or an upstream abort, which
  // throws) ends this wait.
  boost::asio::steady_timer timer(executor, std::chrono::steady_clock::time_point::max());
  co_await WaitTimerAsync(timer, token);
}

}  // namespace tallwick::platform::async
