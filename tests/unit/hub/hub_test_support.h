#pragma once

// What the hub connection tests share: a test authority with a client certificate, connection
// options that pin the test authority through the custom server-certificate check, a runner for
// the client's coroutines on the test thread, and a wait for conditions the server thread sets.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/coroutine_runner.h"
#include "fixtures/memory_log_sink.h"
#include "fixtures/test_ca.h"
#include "platform/hub/hub_connection.h"
#include "test_hub_server.h"

namespace tallwick::platform::hub::testing {

using namespace std::chrono_literals;

// Polls `condition` every few milliseconds; false when `limit` passed first.
boost::asio::awaitable<bool> Eventually(std::function<bool()> condition,
                                        std::chrono::milliseconds limit = 5s);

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

  template <typename T>
  T Run(boost::asio::awaitable<T> work) {
    return tallwick::testing::RunToCompletion(io, std::move(work));
  }

  tallwick::testing::TestCa authority;
  tallwick::testing::Certificate client_certificate;
  boost::asio::io_context io;
  tallwick::testing::CapturedLogs logs;
  std::shared_ptr<std::atomic<int>> certificate_checks = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tallwick::platform::hub::testing
