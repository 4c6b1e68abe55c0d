#pragma once

// Cancellation and time-outs for coroutines: a token or a deadline raced against an operation.
// Both end the operation through Asio's terminal cancellation; a cancelled operation raises
// OperationCanceledError, a timed-out one TimeoutError.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <type_traits>
#include <utility>

#include "platform/async/cancellation.h"
#include "platform/async/cancellation_binding.h"
#include "platform/core/errors.h"

namespace tallwick::platform::async {

// Waits for `duration`; throws OperationCanceledError as soon as `token` is cancelled.
boost::asio::awaitable<void> DelayAsync(std::chrono::steady_clock::duration duration,
                                        CancellationToken token);

// Completes when `token` is cancelled (at once when it already is). Never throws for it.
boost::asio::awaitable<void> WaitForCancellationAsync(CancellationToken token);

// Runs `operation` on the current executor and ends it when `token` is cancelled: the operation
// sees a terminal cancellation and this throws OperationCanceledError. Cancellation of the
// enclosing coroutine (for example by WithTimeout) still reaches the operation too.
template <typename T>
boost::asio::awaitable<T> WithCancellation(boost::asio::awaitable<T> operation,
                                           CancellationToken token) {
  token.ThrowIfCancellationRequested();
  const auto executor = co_await boost::asio::this_coro::executor;
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  const boost::asio::cancellation_slot upstream = state.slot();
  CancellationBinding binding(token, executor, upstream);
  try {
    co_return co_await boost::asio::co_spawn(
        executor, std::move(operation),
        boost::asio::bind_cancellation_slot(binding.Slot(), boost::asio::use_awaitable));
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted || !token.IsCancellationRequested()) {
      throw;
    }
  }
  throw OperationCanceledError();
}

// Runs `operation` with a time limit: when `timeout` passes first, the operation sees a terminal
// cancellation and this throws TimeoutError. Whatever the operation ends with first (a
// value or an exception) is passed on at once; the timer is then cancelled.
template <typename T>
boost::asio::awaitable<T> WithTimeout(boost::asio::awaitable<T> operation,
                                      std::chrono::steady_clock::duration timeout) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, timeout);
  auto group = boost::asio::experimental::make_parallel_group(
      boost::asio::co_spawn(executor, std::move(operation), boost::asio::deferred),
      timer.async_wait(boost::asio::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, failure, timer_error] = co_await group.async_wait(
        boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 1) throw TimeoutError();
    if (failure) std::rethrow_exception(failure);
  } else {
    auto [order, failure, value, timer_error] = co_await group.async_wait(
        boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 1) throw TimeoutError();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(value);
  }
}

}  // namespace tallwick::platform::async
