#pragma once

// What the hub connection tests share: a test authority with a client certificate, connection
// options that pin the test authority through the custom server-certificate check, a runner for
// the client's coroutines on the test thread, and a wait for conditions the server thread sets.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/memory_log_sink.h"
#include "fixtures/test_ca.h"
#include "platform/hub/hub_connection.h"
#include "test_hub_server.h"

namespace tallwick::platform::hub::testing {

using namespace std::chrono_literals;

// Waits a few milliseconds on the current executor.
boost::asio::awaitable<void> Pause();

// Polls `condition` every few milliseconds; false when `limit` passed first. A template taking
// the lambda by value: g++ 12 destroys a lambda temporary twice when it shares a full-expression
// with a co_await, which only a trivially destructible lambda (captures by reference) survives,
// so no std::function is made from it.
template <typename Condition>
boost::asio::awaitable<bool> Eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await Pause();
  }
  co_return true;
}

// A retry policy with a fixed list of delays (then it gives up) that records what it was told.
class ListRetryPolicy final : public RetryPolicy {
 public:
  explicit ListRetryPolicy(std::vector<std::chrono::milliseconds> delays)
      : delays_(std::move(delays)) {}
  std::optional<std::chrono::milliseconds> NextRetryDelay(
      const RetryContext& context) const override;

  struct Call {
    std::int64_t previous_retry_count;
    std::chrono::milliseconds elapsed;
    std::string reason;  // what() of the reason, "" without one
  };
  std::vector<Call> Calls() const;

 private:
  std::vector<std::chrono::milliseconds> delays_;
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

// The message of an exception_ptr ("" for none).
std::string What(const std::exception_ptr& failure);

struct HubTest {
  HubTest();

  // Options for the server's hub URL: the test authority pinned through the custom check (which
  // counts its calls), the client certificate, and the given time-outs.
  HubConnectionOptions Options(const TestHubServer& server, const std::string& path = "/hub");

  // Runs the test thread's context until `work` ended (the connection's own coroutines stay
  // suspended in between) and returns its result.
  template <typename T>
  T Run(boost::asio::awaitable<T> work) {
    std::exception_ptr error;
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      io.stop();
    });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
  void Run(boost::asio::awaitable<void> work) {
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
      error = e;
      io.stop();
    });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
  }

  tallwick::testing::TestCa authority;
  tallwick::testing::Certificate client_certificate;
  boost::asio::io_context io;
  tallwick::testing::CapturedLogs logs;
  std::shared_ptr<std::atomic<int>> certificate_checks = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tallwick::platform::hub::testing
