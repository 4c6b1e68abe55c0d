#include "test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>

#include "platform/http/server/http2/http2_connection.h"
#include "platform/http/transport/tcp_transport.h"

namespace tallwick::platform::http::http2::testing {

namespace asio = boost::asio;

asio::awaitable<void> TestServer::FunctionHandler::InvokeAsync(HttpContext& context) {
  co_await handler_(context);
}

// Members the connection context gains over time (a logger, ...) keep their defaults here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
TestServer::TestServer(Handler handler, ServerLimits limits)
    : application_(std::move(handler)),
      limits_(limits),
      context_{application_, limits_, stopping_.Token()},
      acceptor_(thread_.Context(),
                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(thread_.Context(), AcceptLoopAsync(), asio::detached);
  thread_.Start();
}
#pragma GCC diagnostic pop

TestServer::~TestServer() {
  std::promise<void> closed;
  asio::post(thread_.Context(), [&] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  Stop();
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(15), [&] { return active_.load() == 0; });
  }
  thread_.Stop();
  thread_.Join();
}

void TestServer::Stop() {
  stopping_.Cancel();
}

bool TestServer::WaitForFinishedConnections(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
}

asio::awaitable<void> TestServer::AcceptLoopAsync() {
  for (;;) {
    asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    ++active_;
    asio::co_spawn(thread_.Context(), ServeAsync(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TestServer::ServeAsync(asio::ip::tcp::socket socket) {
  boost::system::error_code error;
  ConnectionInfo info;
  const auto remote = socket.remote_endpoint(error);
  const auto local = socket.local_endpoint(error);
  info.remote_address = remote.address().to_string();
  info.remote_port = remote.port();
  info.local_address = local.address().to_string();
  info.local_port = local.port();
  info.alpn = "h2";
  info.accepted_at = std::chrono::steady_clock::now();
  // As the server's listeners do: frames go out in deliberate batches, never held back.
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  try {
    auto transport = std::make_shared<TcpTransport>(std::move(socket));
    co_await ServeHttp2Async(std::move(transport), std::move(info), context_);
  } catch (...) {
    // Counted as finished all the same; a test that cares looks at what the client saw.
  }
  std::lock_guard lock(mutex_);
  --active_;
  ++finished_;
  changed_.notify_all();
}

}  // namespace tallwick::platform::http::http2::testing
