#pragma once

// An HTTP/2 server for tests: an HttpServer with one I/O thread and a plain listener on an
// ephemeral port of 127.0.0.1 that speaks HTTP/2 with prior knowledge, with the request handler
// given by the test.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include "platform/async/io_thread.h"
#include "platform/http/server/http_context.h"
#include "platform/http/server/http_server.h"
#include "platform/http/server/request_pipeline.h"
#include "platform/http/server/server_limits.h"

namespace tallwick::platform::http::http2::testing {

using Handler = std::function<boost::asio::awaitable<void>(HttpContext&)>;

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerLimits limits = {});
  // Stops the server (if the test did not) and waits until the stop has finished.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return server_->BoundPort(0); }
  // Begins the server's stop without waiting for it: the listener closes and every connection
  // sends GOAWAY; connections still open after `grace` are closed.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(15));
  // Waits until every connection the server accepted has ended.
  bool WaitForConnectionsToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  class FunctionHandler final : public RequestHandler {
   public:
    explicit FunctionHandler(Handler handler) : handler_(std::move(handler)) {}
    boost::asio::awaitable<void> InvokeAsync(HttpContext& context) override;

   private:
    Handler handler_;
  };

  FunctionHandler application_;
  async::IoThread control_;
  std::unique_ptr<HttpServer> server_;
  std::future<void> stopped_;
};

}  // namespace tallwick::platform::http::http2::testing
