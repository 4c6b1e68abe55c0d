#pragma once

// A client WebSocket over the project's HTTP client: the opening handshake (GET with the upgrade
// fields, 101 and Sec-WebSocket-Accept checked), then the frame codec over the detached byte
// stream. Pings are answered, the server's close frame ends the stream, and writes from several
// coroutines go out one after another. Every call runs on the executor of the coroutine that
// connected; not thread-safe.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/cancellation.h"
#include "platform/http/client/http_client.h"
#include "platform/hub/websocket_frames.h"

namespace tallwick::platform::hub {

// The WebSocket handshake failed: the server answered, but not with a valid switch to the
// WebSocket protocol.
class WebSocketHandshakeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server ended the WebSocket other than with a normal close.
class WebSocketClosedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A random Sec-WebSocket-Key and the Sec-WebSocket-Accept that answers it.
std::string NewWebSocketKey();
std::string WebSocketAcceptFor(std::string_view key);

class WebSocketClient {
 public:
  // `url` is the http/https form. `headers` go with the handshake request (an Authorization
  // field, say). Throws what the HTTP client throws, and WebSocketHandshakeError.
  static boost::asio::awaitable<std::unique_ptr<WebSocketClient>> ConnectAsync(
      http::client::HttpClient& client, const std::string& url, http::HttpHeaders headers,
      async::CancellationToken cancellation);

  explicit WebSocketClient(std::unique_ptr<http::ByteTransport> transport);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The next text or binary message; none once the server closed the WebSocket (its close frame,
  // answered, or the end of the stream). Throws WebSocketProtocolError after answering a framing
  // fault with a close frame, and the transport's errors.
  boost::asio::awaitable<std::optional<WebSocketEvent>> ReceiveAsync();

  // Queues a text message; the first of a run of callers writes until the queue is empty, the
  // others return at once. A failed write closes the transport (the next receive then fails).
  boost::asio::awaitable<void> SendTextAsync(std::string_view text);
  // Sends a close frame (once) and then half-closes the stream.
  boost::asio::awaitable<void> CloseAsync(std::uint16_t code, std::string_view reason);
  // Closes the stream at once; pending operations fail.
  void Abort() noexcept;

  // When bytes last arrived from the server (or the connection was made).
  std::chrono::steady_clock::time_point LastReceived() const noexcept { return last_received_; }
  // The server's close frame: its code and reason.
  const std::optional<std::uint16_t>& CloseStatus() const noexcept { return close_status_; }
  const std::string& CloseReason() const noexcept { return close_reason_; }

 private:
  boost::asio::awaitable<void> SendFrameAsync(WebSocketOpcode opcode,
                                              std::span<const char> payload);
  boost::asio::awaitable<void> FlushAsync();

  static constexpr std::size_t kReadBufferSize = 16 * 1024;

  std::unique_ptr<http::ByteTransport> transport_;
  std::vector<char> read_buffer_;
  WebSocketDecoder decoder_;
  std::vector<WebSocketEvent> events_;
  std::size_t next_event_ = 0;
  std::string outbox_;
  bool writing_ = false;
  bool close_sent_ = false;
  bool aborted_ = false;
  std::chrono::steady_clock::time_point last_received_;
  std::optional<std::uint16_t> close_status_;
  std::string close_reason_;
};

}  // namespace tallwick::platform::hub
