#pragma once

// One transport of a hub connection: negotiation, the WebSocket, the handshake, then three loops
// until the transport ends: receiving (records parsed, pings and close messages handled,
// invocations queued), dispatching (the queued invocations one at a time, in arrival order, with
// a completion for those that carry an id) and the clock (a ping every keep-alive interval, the
// server time-out). A hub connection makes a new session for each start and reconnect attempt.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/async_event.h"
#include "platform/async/cancellation.h"
#include "platform/http/client/http_client.h"
#include "platform/hub/hub_protocol.h"
#include "platform/hub/websocket_client.h"
#include "platform/logging/logger.h"

namespace tallwick::platform::hub {

struct HubSessionSettings {
  std::string url;
  std::chrono::milliseconds keep_alive_interval{std::chrono::seconds(15)};
  std::chrono::milliseconds server_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(15)};
};

// Why a session ended.
struct HubSessionEnd {
  // None for an orderly end (a stop, a close message without an error, a normal close frame).
  std::exception_ptr failure;
  // False after a close message without "allowReconnect" and after a stop.
  bool reconnect_allowed = true;
};

// Runs one invocation; returns the error text of its completion, none on success.
using HubInvocationRunner =
    std::function<boost::asio::awaitable<std::optional<std::string>>(const HubMessage& message)>;

// The largest negotiation answer read.
inline constexpr std::size_t kMaxNegotiateResponseSize = 1024 * 1024;
// Redirects of the negotiation followed before the start fails.
inline constexpr int kMaxNegotiateRedirects = 100;
// How long an orderly close waits for the server's close frame before closing the transport.
inline constexpr std::chrono::seconds kCloseAnswerWait{1};

class HubSession : public std::enable_shared_from_this<HubSession> {
 public:
  // Negotiates, opens the WebSocket and completes the handshake. Throws the HTTP client's
  // errors, HubError (negotiation or handshake refused, no WebSocket transport),
  // WebSocketHandshakeError, TimeoutError (handshake time-out), OperationCanceledError.
  static boost::asio::awaitable<std::shared_ptr<HubSession>> ConnectAsync(
      const HubSessionSettings& settings, http::client::HttpClient& client,
      async::CancellationToken cancellation, logging::Logger logger);

  HubSession(boost::asio::any_io_executor executor, HubSessionSettings settings,
             logging::Logger logger);

  const std::optional<std::string>& ConnectionId() const noexcept { return connection_id_; }

  // Runs the loops until the transport ends; returns why. Once.
  boost::asio::awaitable<HubSessionEnd> RunAsync(HubInvocationRunner runner);
  // Ends the session in order: the close frame goes out, then the transport closes.
  void Stop();
  // Ends the session at once.
  void Abort() noexcept;

 private:
  boost::asio::awaitable<void> HandshakeAsync(async::CancellationToken cancellation);
  static boost::asio::awaitable<void> ReceiveLoopAsync(std::shared_ptr<HubSession> self);
  static boost::asio::awaitable<void> DispatchLoopAsync(std::shared_ptr<HubSession> self,
                                                        HubInvocationRunner runner);
  static boost::asio::awaitable<void> ClockLoopAsync(std::shared_ptr<HubSession> self);
  static boost::asio::awaitable<void> SendDetachedAsync(std::shared_ptr<HubSession> self,
                                                        std::string record);
  static boost::asio::awaitable<void> CloseDetachedAsync(std::shared_ptr<HubSession> self);
  void Send(std::string record);
  void HandleRecord(const std::string& record);
  // Ends the loops; an orderly end sends the close frame and waits a while for the server's
  // answer, any other closes the transport at once.
  void End(std::exception_ptr failure, bool reconnect_allowed, bool orderly);

  boost::asio::any_io_executor executor_;
  HubSessionSettings settings_;
  logging::Logger logger_;
  std::unique_ptr<WebSocketClient> socket_;
  std::optional<std::string> connection_id_;
  RecordSplitter splitter_;
  // Records that came with the handshake answer, handled when the loops start.
  std::vector<std::string> early_records_;
  std::deque<HubMessage> invocations_;
  async::AsyncEvent invocation_ready_;
  async::TaskTracker loops_;
  boost::asio::steady_timer clock_;
  boost::asio::steady_timer close_wait_;
  bool receive_done_ = false;
  bool ended_ = false;
  HubSessionEnd end_;
};

}  // namespace tallwick::platform::hub
