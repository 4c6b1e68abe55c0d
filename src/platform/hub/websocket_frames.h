#pragma once

// The client side of the WebSocket framing (RFC 6455), without I/O: frames out (always masked, as
// a client must) and a decoder of the server's byte stream into whole messages and control frames.
// The decoder accepts exactly what the RFC allows a server to send when no extension was
// negotiated and throws WebSocketProtocolError, carrying the close code to answer with, on
// anything else.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick::platform::hub {

enum class WebSocketOpcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

namespace websocket_close {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kInvalidPayload = 1007;
inline constexpr std::uint16_t kMessageTooBig = 1009;
}  // namespace websocket_close

using WebSocketMask = std::array<std::uint8_t, 4>;

// The server broke the framing rules; `CloseCode()` is what the close frame in answer carries.
class WebSocketProtocolError : public std::runtime_error {
 public:
  WebSocketProtocolError(std::uint16_t close_code, const std::string& message)
      : std::runtime_error(message), close_code_(close_code) {}
  std::uint16_t CloseCode() const noexcept { return close_code_; }

 private:
  std::uint16_t close_code_;
};

// Appends one final, masked frame. A control frame's payload must be at most 125 bytes.
void AppendClientFrame(std::string& out, WebSocketOpcode opcode, std::span<const char> payload,
                       const WebSocketMask& mask);

// The payload of a close frame: the code in network order, then the reason (cut to fit 125 bytes
// at a UTF-8 character boundary).
std::string ClosePayload(std::uint16_t code, std::string_view reason);

// Whether `text` is well-formed UTF-8 (RFC 3629).
bool IsValidUtf8(std::string_view text) noexcept;

struct WebSocketEvent {
  // Text or Binary for a whole (reassembled) message; Close, Ping or Pong for a control frame.
  WebSocketOpcode opcode = WebSocketOpcode::Text;
  std::string payload;
  // Of a close frame: its code (none when the frame had no payload) and its reason.
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

class WebSocketDecoder {
 public:
  static constexpr std::size_t kDefaultMaxMessageSize = 1024 * 1024;

  explicit WebSocketDecoder(std::size_t max_message_size = kDefaultMaxMessageSize)
      : max_message_size_(max_message_size) {}

  // Takes the next bytes from the server and appends every message and control frame they
  // complete, in order. Bytes after a close frame are ignored. Throws WebSocketProtocolError on
  // a framing fault; the decoder is then unusable.
  void Feed(std::span<const char> data, std::vector<WebSocketEvent>& out);

  // A close frame was decoded.
  bool Closed() const noexcept { return closed_; }

 private:
  // Decodes one frame at the front of pending_; false when it is not complete yet.
  bool DecodeFrame(std::vector<WebSocketEvent>& out);
  void Deliver(WebSocketOpcode opcode, std::string payload, std::vector<WebSocketEvent>& out);

  std::size_t max_message_size_;
  std::string pending_;
  std::size_t consumed_ = 0;
  // The data message being reassembled from fragments.
  std::optional<WebSocketOpcode> fragmented_;
  std::string message_;
  bool closed_ = false;
};

}  // namespace tallwick::platform::hub
