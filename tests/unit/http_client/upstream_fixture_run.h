/*
 * Runs a coroutine on an io_context and returns its value or rethrows its failure.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>

namespace tallwick::platform::http::client::testing {

template <typename T>
T RunIo(boost::asio::io_context& context, boost::asio::awaitable<T> work) {
  std::exception_ptr error;
  std::optional<T> result;
  boost::asio::co_spawn(context, std::move(work), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  context.restart();
  // No stop is requested, so run returns only once the context has no work left.
  context.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace tallwick::platform::http::client::testing
