/*
 * Starts an HttpServer on a separate control I/O thread and turns its asynchronous start and stop
 * into blocking calls for the test thread. Spawn runs a coroutine on that thread and returns a
 * future. The constructor waits on that future for startup. Stop keeps its future in stopped_, and
 * the destructor waits on it before stopping and joining the control thread. FunctionHandler
 * passes each request on to the test's Handler.
 */
#include "test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "platform/async/cancellation.h"

namespace tallwick::platform::http::http2::testing {

namespace asio = boost::asio;

namespace {

// Runs `work` on the control thread; the future completes with it.
std::future<void> Spawn(async::IoThread& thread, asio::awaitable<void> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();
  // The completion handler holds the promise through a shared_ptr, so the promise outlives Spawn's
  // frame. An exception thrown by `work` is stored in the future, and get() rethrows it on the
  // caller's thread.
  asio::co_spawn(thread.Context(), std::move(work), [done](std::exception_ptr error) {
    if (error) {
      done->set_exception(error);
    } else {
      done->set_value();
    }
  });
  return future;
}

}  // namespace

asio::awaitable<void> TestServer::FunctionHandler::InvokeAsync(HttpContext& context) {
  co_await handler_(context);
}

TestServer::TestServer(Handler handler, ServerLimits limits) : application_(std::move(handler)) {
  HttpServerOptions options;
  options.io_threads = 1;
  options.limits = limits;
  options.name = "test-h2";
  options.listeners = {
      ListenerOptions{.port = 0, .http2_prior_knowledge = true, .address = "127.0.0.1"}};
  server_ = std::make_unique<HttpServer>(application_, std::move(options));
  control_.Start();
  // get() blocks until StartAsync has finished, so Port() is valid once the constructor returns. A
  // failed start throws out of the constructor.
  Spawn(control_, server_->StartAsync(async::CancellationToken::None())).get();
}

TestServer::~TestServer() {
  Stop();
  // This wait must come before control_.Stop(). Stopping the thread first would leave the stop
  // coroutine unfinished and its future never ready.
  stopped_.wait();
  control_.Stop();
  control_.Join();
}

void TestServer::Stop(std::chrono::milliseconds grace) {
  // Only the first call starts a stop; later calls, and their `grace`, are ignored.
  if (stopped_.valid()) return;
  stopped_ = Spawn(control_,
                   [](HttpServer& server, std::chrono::milliseconds wait) -> asio::awaitable<void> {
                     async::CancellationSource cancellation;
                     const auto executor = co_await asio::this_coro::executor;
                     asio::steady_timer timer(executor, wait);
                     // An expired timer cancels the stop's token. If StopAsync finishes first, for
                     // example at 2 s with a 15 s grace, timer.cancel() makes this handler see
                     // operation_aborted, and it skips Cancel.
                     timer.async_wait([&](const boost::system::error_code& error) {
                       if (!error) cancellation.Cancel();
                     });
                     co_await server.StopAsync(cancellation.Token());
                     timer.cancel();
                   }(*server_, grace));
}

bool TestServer::WaitForConnectionsToEnd(std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  // Polls every 5 ms. Returns false as soon as the deadline passes while a connection is still
  // counted.
  while (server_->ConnectionCount() > 0) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tallwick::platform::http::http2::testing
