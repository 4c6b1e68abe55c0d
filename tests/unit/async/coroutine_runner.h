/*
 * Runs one coroutine to completion on a caller-supplied io_context, returning its value or
 * rethrowing its exception on the calling thread; the void overload does the same without a value.
 */
#pragma once

// Runs a coroutine to completion on an io_context and hands back its result or exception.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace tallwick::platform::async::testing {

template <typename T>
T RunToCompletion(boost::asio::io_context& context, boost::asio::awaitable<T> coroutine) {
  std::exception_ptr error;
  std::optional<T> result;
  // The completion handler stores either the exception or the value. The optional holds a T only
  // on success, so T need not be default-constructible.
  boost::asio::co_spawn(context, std::move(coroutine), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  // restart is needed because an io_context that has run out of work stays stopped, and run would
  // then return at once.
  context.restart();
  // run blocks until the spawned coroutine and any other work on the context have finished.
  context.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void RunToCompletion(boost::asio::io_context& context,
                            boost::asio::awaitable<void> coroutine) {
  std::exception_ptr error;
  boost::asio::co_spawn(context, std::move(coroutine), [&](std::exception_ptr e) { error = e; });
  context.restart();
  context.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace tallwick::platform::async::testing
