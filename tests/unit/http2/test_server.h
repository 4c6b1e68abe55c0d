#pragma once

// An HTTP/2 server for tests: ServeHttp2Async behind a plain-TCP listener on an ephemeral port of
// 127.0.0.1, on its own I/O thread, with the request handler given by the test.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/async/cancellation.h"
#include "platform/async/io_thread.h"
#include "platform/http/server/http_context.h"
#include "platform/http/server/request_pipeline.h"
#include "platform/http/server/server_connection_context.h"
#include "platform/http/server/server_limits.h"

namespace tallwick::platform::http::http2::testing {

using Handler = std::function<boost::asio::awaitable<void>(HttpContext&)>;

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerLimits limits = {});
  // Stops accepting, fires the stopping signal and waits for the connections to end.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const noexcept { return port_; }
  // Fires `ServerConnectionContext::stopping`.
  void Stop();
  // Waits until `count` connections have been served to their end (ServeHttp2Async returned).
  bool WaitForFinishedConnections(int count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(15));
  int ActiveConnections() const noexcept { return active_.load(); }

 private:
  class FunctionHandler final : public RequestHandler {
   public:
    explicit FunctionHandler(Handler handler) : handler_(std::move(handler)) {}
    boost::asio::awaitable<void> InvokeAsync(HttpContext& context) override;

   private:
    Handler handler_;
  };

  boost::asio::awaitable<void> AcceptLoopAsync();
  boost::asio::awaitable<void> ServeAsync(boost::asio::ip::tcp::socket socket);

  async::IoThread thread_;
  FunctionHandler application_;
  ServerLimits limits_;
  async::CancellationSource stopping_;
  ServerConnectionContext context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> active_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  int finished_ = 0;
};

}  // namespace tallwick::platform::http::http2::testing
