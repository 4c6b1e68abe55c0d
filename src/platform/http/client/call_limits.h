#pragma once

// Runs one step of an exchange under the request's token and an optional time limit, telling a
// time-out (HttpTimeoutError) apart from cancellation (OperationCanceledError). Internal.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <type_traits>

#include "platform/async/awaitable_cancellation.h"
#include "platform/http/client/http_client_errors.h"

namespace tallwick::platform::http::client {

// A timer that cancels a linked source rather than a race of the operation against the timer:
// an operation that fails before the time-out reports its own error at once.
template <typename T>
boost::asio::awaitable<T> WithCallLimitsAsync(boost::asio::awaitable<T> operation,
                                              std::optional<std::chrono::milliseconds> timeout,
                                              async::CancellationToken cancellation) {
  if (!timeout && !cancellation.CanBeCanceled()) co_return co_await std::move(operation);
  const auto executor = co_await boost::asio::this_coro::executor;
  async::CancellationSource limit{cancellation};
  std::optional<boost::asio::steady_timer> timer;
  if (timeout) {
    timer.emplace(executor, *timeout);
    auto on_expiry = [&limit](const boost::system::error_code& error) {
      if (!error) limit.Cancel();
    };
    timer->async_wait(std::move(on_expiry));
  }
  try {
    auto limited = async::WithCancellation(std::move(operation), limit.Token());
    if constexpr (std::is_void_v<T>) {
      co_await std::move(limited);
    } else {
      T result = co_await std::move(limited);
      co_return result;
    }
  } catch (const OperationCanceledError&) {
    if (cancellation.IsCancellationRequested()) throw;
    throw HttpTimeoutError();
  }
}

}  // namespace tallwick::platform::http::client
