#pragma once

// A client of the hub protocol with JSON encoding over a WebSocket, knowing nothing of the worker.
//
// Start: POST "{url}/negotiate?negotiateVersion=1" (a redirect answer, {"url", "accessToken"},
// is followed), then the WebSocket ("ws"/"wss" form of the URL with "id=<connection token>") over
// the project's HTTP client stack with the caller's TLS settings, then the handshake
// {"protocol":"json","version":1}. Messages are JSON texts ended by the record separator 0x1E and
// may be split across WebSocket frames or share one. The server's invocations are dispatched to
// the registered handlers by method name (compared without regard to case), one at a time in
// arrival order, apart from the receive loop so that pings and the server time-out go on while a
// handler runs. A ping is sent every keep-alive interval; no message from the server for the
// server time-out closes the transport with a time-out failure. A close message with
// "allowReconnect": true, a lost transport or a time-out start the automatic reconnection (when a
// retry policy is set); a close message without it, or a policy that gives up, closes the
// connection (the closed event, with the failure when there is one).
//
// Every operation and event runs on the executor given at construction; the object is not
// thread-safe. StartAsync may be called again from the closed event's handler (the connection is
// then Disconnected), which is how a caller restarts a closed connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/cancellation.h"
#include "platform/http/client/http_client_handler_settings.h"
#include "platform/logging/logger.h"
#include "platform/net/uri.h"

namespace tallwick::platform::hub {

enum class HubConnectionState { Disconnected, Connecting, Connected, Reconnecting };

// What a retry policy is told before each attempt of one automatic reconnection.
struct RetryContext {
  // Attempts already made in this reconnection (0 before the first).
  std::int64_t PreviousRetryCount = 0;
  // Since the reconnection began.
  std::chrono::milliseconds ElapsedTime{0};
  // The failure that started the reconnection, or that the last attempt ended with.
  std::exception_ptr RetryReason;
};

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  // The wait before the next attempt; nullopt ends the reconnection (the connection closes).
  virtual std::optional<std::chrono::milliseconds> NextRetryDelay(
      const RetryContext& context) const = 0;
};

struct HubConnectionOptions {
  // The hub's http or https URL.
  net::Uri url;
  // TLS checks and client certificate for the negotiation requests and the WebSocket.
  http::client::HttpClientHandlerSettings transport;
  // Drives the automatic reconnection; none: a lost transport closes the connection.
  std::shared_ptr<const RetryPolicy> reconnect_policy;
  std::chrono::milliseconds keep_alive_interval{std::chrono::seconds(15)};
  std::chrono::milliseconds server_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(15)};
};

// The failure a close message with an error carries ("Server returned an error on close: ...").
class HubError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HubConnection {
 public:
  // Each argument of an invocation as the JSON text of that argument alone.
  using InvocationHandler =
      std::function<boost::asio::awaitable<void>(std::vector<std::string> arguments)>;
  using ReconnectingHandler = std::function<void(std::exception_ptr failure)>;
  using ReconnectedHandler =
      std::function<boost::asio::awaitable<void>(std::optional<std::string> connection_id)>;
  using ClosedHandler = std::function<boost::asio::awaitable<void>(std::exception_ptr failure)>;

  HubConnection(boost::asio::any_io_executor executor, HubConnectionOptions options,
                logging::Logger logger);
  ~HubConnection();
  HubConnection(const HubConnection&) = delete;
  HubConnection& operator=(const HubConnection&) = delete;

  // A handler for the server's invocations of `method`; a later registration for the same name
  // replaces the earlier one. A handler that throws is logged; the connection goes on.
  void On(std::string method, InvocationHandler handler);
  void OnReconnecting(ReconnectingHandler handler);
  void OnReconnected(ReconnectedHandler handler);
  void OnClosed(ClosedHandler handler);

  // Negotiates, connects and completes the handshake. Throws what failed (the HTTP client's
  // errors, HubError for a refused handshake or a server without the WebSocket transport,
  // OperationCanceledError when `cancellation` is set first); the connection is then
  // Disconnected and no closed event is raised.
  boost::asio::awaitable<void> StartAsync(async::CancellationToken cancellation = {});
  // Ends the connection (and a reconnection in progress); the closed event follows without a
  // failure. Does nothing when already Disconnected.
  boost::asio::awaitable<void> StopAsync();
  // StopAsync; afterwards no handler is called again.
  boost::asio::awaitable<void> DisposeAsync();

  HubConnectionState State() const noexcept;
  // Of the current transport; none while disconnected.
  std::optional<std::string> ConnectionId() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tallwick::platform::hub
