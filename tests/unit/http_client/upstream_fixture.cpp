/*
 * Serves the client tests from two kinds of upstream. UpstreamApplication::InvokeAsync records
 * each request's connection id in a mutex-guarded set that ConnectionsSeen counts, then picks a
 * handler by exact path match; each handler reads and writes through the HttpContext. /stall-body
 * also sets the atomic flag that StallAborted reads. Upstream only hands that application to a
 * ServerFixture. RawServer listens on a loopback ephemeral port and runs a blocking accept, read
 * and answer loop on its own thread, one connection at a time; its destructor unblocks that thread
 * through a listener shutdown and a pipe write, then joins it.
 */
#include "upstream_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "platform/async/awaitable_cancellation.h"
#include "platform/http/common/http_headers.h"
#include "platform/http/server/http_context.h"
#include "platform/http/transport/byte_transport.h"

namespace tallwick::platform::http::client::testing {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Streams the request body back piece by piece as it is read, so the answer starts before the
// request body has ended. X-Request-Length is set before any body is written, and the byte count
// goes out as a trailer; a 70000-byte body ends with X-Body-Length: 70000, whatever sizes the
// reads return.
asio::awaitable<void> Echo(HttpContext& context) {
  const auto& request = context.Request();
  context.Response().headers.Set("X-Request-Length", request.content_length
                                                         ? std::to_string(*request.content_length)
                                                         : "chunked");
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    // A zero-byte read marks the end of the request body.
    const std::size_t n = co_await context.ReadBodyAsync(buffer);
    if (n == 0) break;
    total += n;
    co_await context.WriteBodyAsync(std::span<const char>(buffer.data(), n));
  }
  HttpHeaders trailers;
  trailers.Set("X-Body-Length", std::to_string(total));
  co_await context.CompleteAsync(&trailers);
}

asio::awaitable<void> Big(HttpContext& context) {
  // substr(1) drops the query's first character before parsing, so a query of "?100000" gives
  // 100000 bytes, sent as 65536 and then 34464; std::stoull throws on a query without a number
  // there.
  std::uint64_t remaining = std::stoull(context.Request().query.substr(1));
  const std::vector<char> block(64 * 1024, 'x');
  while (remaining > 0) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block.size()));
    co_await context.WriteBodyAsync(std::span<const char>(block.data(), n));
    remaining -= n;
  }
}

// Reads the body, then answers with the request's trailer fields, one "name: value" line each.
asio::awaitable<void> RequestTrailers(HttpContext& context) {
  std::vector<char> buffer(64 * 1024);
  while (co_await context.ReadBodyAsync(buffer) > 0) {
  }
  std::string text;
  for (const auto& [name, value] : context.RequestTrailers())
    text += name + ": " + value + "\n";
  co_await context.WriteBodyAsync(text);
}

// Switches protocols, says "ready", echoes what arrives and says "bye" once the client ended its
// side.
asio::awaitable<void> Upgrade(HttpContext& context) {
  std::unique_ptr<ByteTransport> stream = co_await context.UpgradeAsync();
  if (!stream) co_return;
  co_await stream->WriteAsync(std::string_view("ready"));
  std::array<char, 4096> buffer{};
  for (;;) {
    const std::size_t n = co_await stream->ReadSomeAsync(buffer);
    if (n == 0) break;
    co_await stream->WriteAsync(std::span<const char>(buffer.data(), n));
  }
  co_await stream->WriteAsync(std::string_view("bye"));
  co_await stream->ShutdownSendAsync();
}

// gRPC's shape: a body, then the status in trailers.
asio::awaitable<void> Grpc(HttpContext& context) {
  std::vector<char> buffer(64 * 1024);
  while (co_await context.ReadBodyAsync(buffer) > 0) {
  }
  context.Response().headers.Set("Content-Type", "application/grpc");
  co_await context.WriteBodyAsync(std::string_view("reply"));
  HttpHeaders trailers;
  trailers.Set("grpc-status", "0");
  trailers.Set("grpc-message", "fine");
  co_await context.CompleteAsync(&trailers);
}

}  // namespace

// Records the connection id before routing, under the same mutex that ConnectionsSeen takes. The
// set keeps each id once, so several requests on one keep-alive connection count as one.
asio::awaitable<void> UpstreamApplication::InvokeAsync(HttpContext& context) {
  {
    const std::lock_guard lock(mutex_);
    connections_.insert(context.Connection().id);
  }
  const std::string& path = context.Request().path;
  if (path == "/hello") {
    context.Response().headers.Set("X-Connection", std::to_string(context.Connection().id));
    // The length matches the five bytes written just below.
    context.Response().headers.Set("Content-Length", "5");
    co_await context.WriteBodyAsync(std::string_view("hello"));
  } else if (path == "/echo") {
    co_await Echo(context);
  } else if (path == "/count") {
    // /count reads the whole body before it answers, so the total is sent only after the client's
    // last byte.
    std::vector<char> buffer(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      const std::size_t n = co_await context.ReadBodyAsync(buffer);
      if (n == 0) break;
      total += n;
    }
    const std::string text = std::to_string(total);
    co_await context.WriteBodyAsync(text);
  } else if (path == "/big") {
    co_await Big(context);
  } else if (path == "/slow-head") {
    // The delay is tied to RequestAborted, so a client that goes away ends the wait before the 10
    // s pass.
    co_await async::DelayAsync(10s, context.RequestAborted());
  } else if (path == "/stall-body") {
    // "start" goes out before the wait, so the client already holds part of the body when the
    // stall begins.
    co_await context.WriteBodyAsync(std::string_view("start"));
    try {
      co_await async::DelayAsync(10s, context.RequestAborted());
    } catch (const OperationCanceledError&) {
      stall_aborted_ = true;
      throw;
    }
  } else if (path == "/reject") {
    // The 413 is written without reading the request body, which is left unread.
    context.Response().status = 413;
    context.Response().headers.Set("Content-Length", "9");
    co_await context.WriteBodyAsync(std::string_view("too large"));
  } else if (path == "/trailers") {
    co_await RequestTrailers(context);
  } else if (path == "/upgrade") {
    co_await Upgrade(context);
  } else if (path == "/grpc") {
    co_await Grpc(context);
  } else if (path == "/headers") {
    std::string text = context.Request().authority + "\n";
    for (const auto& [name, value] : context.Request().headers)
      text += name + ": " + value + "\n";
    co_await context.WriteBodyAsync(text);
  } else if (path == "/huge-head") {
    // Add keeps every field instead of replacing the last one, so "?3" yields three X-F fields; no
    // body is written.
    const int count = std::stoi(context.Request().query.substr(1));
    for (int i = 0; i < count; ++i)
      context.Response().headers.Add("X-F", "1234567");
  } else if (path == "/reset") {
    co_await context.WriteBodyAsync(std::string_view("partial"));
    context.Abort();  // HTTP/2: a reset with INTERNAL_ERROR
  } else if (path == "/reset-head") {
    // Aborting before any write leaves no answer head at all.
    context.Abort();
  } else if (path == "/no-content") {
    // Only the status is set and nothing is written, so the 204 has an empty body.
    context.Response().status = 204;
  } else {
    // Any other path gets a 404.
    context.Response().status = 404;
  }
}

std::size_t UpstreamApplication::ConnectionsSeen() const {
  const std::lock_guard lock(mutex_);
  return connections_.size();
}

Upstream::Upstream(tallwick::testing::ServerFixtureOptions options)
    : server_(application_, std::move(options)) {}

Upstream::Upstream(crypto::Certificate certificate, std::vector<crypto::Certificate> chain)
    : Upstream({.certificate = std::move(certificate), .chain = std::move(chain)}) {}

// The zeroed address has port 0, so bind picks a free port and getsockname reads it back into
// port_. If any of the three calls fails, the listener is closed and the constructor throws.
RawServer::RawServer(std::vector<std::string> answers, bool close_on_next_request) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("the raw server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // The destructor writes to this pipe to wake the close_on_next_request wait.
  if (::pipe2(stop_.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2() failed");
  // The thread owns the moved answers and serves one connection at a time. A second connection
  // waits in the listen backlog of 16 until the first one is closed.
  thread_ = std::thread([this, answers = std::move(answers), close_on_next_request] {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;  // the listener was shut down
      ++accepted_;
      std::string received;
      std::array<char, 4096> buffer{};
      for (const std::string& answer : answers) {
        bool open = true;
        // Reads until a full request head is buffered. A 5000 ms poll time-out, an error or the
        // peer's close all count as a closed connection and end that connection's answers early.
        while (open && received.find("\r\n\r\n") == std::string::npos) {
          pollfd ready{connection, POLLIN, 0};
          const ssize_t n = ::poll(&ready, 1, 5000) <= 0
                                ? 0
                                : ::recv(connection, buffer.data(), buffer.size(), 0);
          if (n <= 0) open = false;
          if (n > 0) received.append(buffer.data(), static_cast<std::size_t>(n));
        }
        if (!open) break;
        // Only the head and its four-byte terminator are dropped. If the start of the next request
        // was read along with the head, that start stays buffered for the next round.
        received.erase(0, received.find("\r\n\r\n") + 4);
        ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      // Holds the connection until the client sends again or closes, the destructor writes to the
      // pipe, or 5 s pass. Without the flag, the connection closes right after its last answer.
      if (close_on_next_request) {
        std::array<pollfd, 2> ready{pollfd{connection, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
        ::poll(ready.data(), ready.size(), 5000);
      }
      ::close(connection);
    }
  });
}

// Shutting the listener down makes the blocked accept4 fail, so the loop returns, and the pipe
// write ends a pending close_on_next_request poll. The thread is joined before any descriptor is
// closed, so it never uses a closed one.
RawServer::~RawServer() {
  ::shutdown(listener_, SHUT_RDWR);
  const char stop = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_[1], &stop, 1);
  thread_.join();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

}  // namespace tallwick::platform::http::client::testing
