/*
 * Encodes client frames and decodes the server's byte stream under the WebSocket framing rules,
 * with no I/O. AppendClientFrame writes one final masked frame and ClosePayload builds a close
 * body. On the receive side, Feed appends bytes to pending_ and calls DecodeFrame in a loop; each
 * call validates one frame header, waits until the whole frame is buffered, and hands complete
 * messages and control frames to Deliver. Fragments of a data message accumulate in message_ under
 * fragmented_ until the final continuation. Any violation throws WebSocketProtocolError with the
 * close code to answer, and a decoded close frame sets closed_, after which all input is dropped.
 */
#include "platform/hub/websocket_frames.h"

#include <utility>

#include "platform/core/utf8.h"

namespace tallwick::platform::hub {

namespace {

// The RFC limit on a control frame's payload; it also bounds a close body built by ClosePayload (2
// code bytes plus at most 123 reason bytes).
constexpr std::size_t kMaxControlPayload = 125;

// Opcodes 0x8 to 0xF are control frames: the high bit of the four-bit opcode is set, so Close,
// Ping and Pong all match.
bool IsControl(std::uint8_t opcode) noexcept {
  return (opcode & 0x8) != 0;
}

// Any nibble is cast to the enum, which is well defined because the enum has a fixed underlying
// type; reserved values such as 0x3 or 0xB match no case and fall to the false return.
bool IsKnownOpcode(std::uint8_t opcode) noexcept {
  switch (static_cast<WebSocketOpcode>(opcode)) {
    case WebSocketOpcode::Continuation:
    case WebSocketOpcode::Text:
    case WebSocketOpcode::Binary:
    case WebSocketOpcode::Close:
    case WebSocketOpcode::Ping:
    case WebSocketOpcode::Pong:
      return true;
  }
  return false;
}

// Codes a peer may send in a close frame (RFC 6455 section 7.4): 1000-1003, 1007-1011, and the
// registered and private ranges 3000-4999. 1004-1006 and 1015 are never sent on the wire.
bool IsSendableCloseCode(std::uint16_t code) noexcept {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011);
}

// Throws the protocol error with the close code the client should answer with; noreturn lets
// callers end a branch with it.
[[noreturn]] void Fail(std::uint16_t code, const char* message) {
  throw WebSocketProtocolError(code, message);
}

}  // namespace

// ASCII bytes are skipped one at a time. For a byte at or above 0x80, DecodeUtf8 returns the
// sequence length, or zero for a malformed sequence, which fails the whole text. Empty text is
// valid.
bool IsValidUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = DecodeUtf8(text, i, cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Writes the first byte with FIN set, then the mask bit with the length in its shortest form: 7
// bits, 126 plus 16 bits, or 127 plus 64 bits big-endian. Example: a 300-byte payload gives
// 0x80|126, then 0x01, 0x2C.
void AppendClientFrame(std::string& out, WebSocketOpcode opcode, std::span<const char> payload,
                       const WebSocketMask& mask) {
  const std::uint64_t length = payload.size();
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  if (length <= 125) {
    out.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
  }
  // The four key bytes go before the payload; after copying, payload byte i is XORed in place with
  // mask[i % 4].
  out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  const std::size_t start = out.size();
  out.append(payload.data(), payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out[start + i] = static_cast<char>(static_cast<std::uint8_t>(out[start + i]) ^ mask[i % 4]);
  }
}

// The code goes first, big-endian: 1000 gives 0x03, 0xE8.
std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  // The reason is capped at 123 bytes, so the whole payload fits in 125.
  std::size_t keep = std::min(reason.size(), kMaxControlPayload - 2);
  // Never cut a UTF-8 sequence: back up over continuation bytes.
  while (keep < reason.size() && keep > 0 &&
         (static_cast<unsigned char>(reason[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  // If the cut lands inside a character, keep moves back onto its lead byte and that character is
  // dropped whole; for example, a 2-byte character at offsets 122 and 123 leaves keep at 122.
  payload.append(reason.substr(0, keep));
  return payload;
}

// After a close frame every call returns at once.
void WebSocketDecoder::Feed(std::span<const char> data, std::vector<WebSocketEvent>& out) {
  if (closed_) return;
  // The buffer is compacted only when the consumed bytes are at least half of it, so erase costs
  // are spread over many frames instead of shifting on each one.
  if (consumed_ > 0 && consumed_ * 2 >= pending_.size()) {
    pending_.erase(0, consumed_);
    consumed_ = 0;
  }
  pending_.append(data.data(), data.size());
  // Decodes frames until one is incomplete or a close frame sets closed_.
  while (!closed_ && DecodeFrame(out)) {
  }
  // Bytes after the close frame are discarded.
  if (closed_) {
    pending_.clear();
    consumed_ = 0;
  }
}

// Works on the bytes from consumed_ on. Header checks run as soon as their bytes are present, so a
// bad frame fails before its payload arrives. A false return means more bytes are needed and
// nothing was consumed.
bool WebSocketDecoder::DecodeFrame(std::vector<WebSocketEvent>& out) {
  const std::string_view bytes = std::string_view(pending_).substr(consumed_);
  if (bytes.size() < 2) return false;
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  const auto b1 = static_cast<std::uint8_t>(bytes[1]);
  const bool fin = (b0 & 0x80) != 0;
  const std::uint8_t opcode = b0 & 0x0F;
  // No extension was negotiated, so RSV1 to RSV3 must be zero.
  if ((b0 & 0x70) != 0) Fail(websocket_close::kProtocolError, "A reserved bit is set.");
  if (!IsKnownOpcode(opcode)) Fail(websocket_close::kProtocolError, "Unknown opcode.");
  if ((b1 & 0x80) != 0) Fail(websocket_close::kProtocolError, "A server frame is masked.");

  std::size_t header = 2;
  std::uint64_t length = b1 & 0x7F;
  // The 126 marker needs a 16-bit length of at least 126; the bytes 0x00 0x05 would fail as not
  // minimal.
  if (length == 126) {
    if (bytes.size() < 4) return false;
    length = (std::uint64_t{static_cast<std::uint8_t>(bytes[2])} << 8) |
             static_cast<std::uint8_t>(bytes[3]);
    if (length < 126) Fail(websocket_close::kProtocolError, "A length is not minimally encoded.");
    header = 4;
  } else if (length == 127) {
    if (bytes.size() < 10) return false;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) {
      length = (length << 8) | static_cast<std::uint8_t>(bytes[i]);
    }
    // A 64-bit length must have its top bit clear and exceed 65535.
    if ((length >> 63) != 0) Fail(websocket_close::kProtocolError, "A length has its top bit set.");
    if (length <= 0xFFFF)
      Fail(websocket_close::kProtocolError, "A length is not minimally encoded.");
    header = 10;
  }

  // Control frames may arrive between fragments of a data message; they neither touch fragmented_
  // nor count toward the message limit.
  if (IsControl(opcode)) {
    if (!fin) Fail(websocket_close::kProtocolError, "A control frame is fragmented.");
    if (length > kMaxControlPayload) {
      Fail(websocket_close::kProtocolError, "A control frame is longer than 125 bytes.");
    }
  } else {
    const bool continuation = opcode == 0;
    if (continuation && !fragmented_) {
      Fail(websocket_close::kProtocolError, "A continuation frame without a message to continue.");
    }
    if (!continuation && fragmented_) {
      Fail(websocket_close::kProtocolError, "A new message began inside a fragmented one.");
    }
    const std::uint64_t so_far = continuation ? message_.size() : 0;
    // The limit is checked from the header alone, before any payload is buffered. Example: with a
    // 1 MiB limit and 900 KB reassembled so far, a 200 KB continuation fails with 1009.
    if (length > max_message_size_ || so_far + length > max_message_size_) {
      Fail(websocket_close::kMessageTooBig, "A message is larger than the limit.");
    }
  }

  // The header is complete here, so the subtraction cannot go below zero; the frame waits until
  // its whole payload is buffered.
  if (bytes.size() - header < length) return false;
  const std::string_view payload = bytes.substr(header, static_cast<std::size_t>(length));
  consumed_ += header + payload.size();

  const auto op = static_cast<WebSocketOpcode>(opcode);
  if (IsControl(opcode)) {
    Deliver(op, std::string(payload), out);
    return true;
  }
  // A continuation frame: its final fragment delivers the reassembled message under the opcode of
  // the first fragment and empties message_.
  if (opcode == 0) {
    message_.append(payload);
    if (fin) {
      const WebSocketOpcode kind = *fragmented_;
      fragmented_.reset();
      Deliver(kind, std::exchange(message_, {}), out);
    }
    return true;
  }
  // An unfragmented data frame is delivered at once; a non-final one starts a reassembly.
  if (fin) {
    Deliver(op, std::string(payload), out);
  } else {
    fragmented_ = op;
    message_.assign(payload);
  }
  return true;
}

// Validates one event and appends it to out. Text is checked as UTF-8 only once the whole message
// is assembled, so a character split across fragments is accepted.
void WebSocketDecoder::Deliver(WebSocketOpcode opcode, std::string payload,
                               std::vector<WebSocketEvent>& out) {
  WebSocketEvent event;
  event.opcode = opcode;
  if (opcode == WebSocketOpcode::Text && !IsValidUtf8(payload)) {
    Fail(websocket_close::kInvalidPayload, "A text message is not valid UTF-8.");
  }
  // A close body is either empty or at least two bytes long. With two or more bytes, the code must
  // be one a peer may send and the reason must be valid UTF-8. An empty body leaves close_code
  // unset.
  if (opcode == WebSocketOpcode::Close) {
    if (payload.size() == 1) Fail(websocket_close::kProtocolError, "A close frame of one byte.");
    if (payload.size() >= 2) {
      const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                   static_cast<std::uint8_t>(payload[1]));
      if (!IsSendableCloseCode(code)) {
        Fail(websocket_close::kProtocolError, "A close frame with an invalid code.");
      }
      const std::string_view reason = std::string_view(payload).substr(2);
      if (!IsValidUtf8(reason)) {
        Fail(websocket_close::kInvalidPayload, "A close reason is not valid UTF-8.");
      }
      event.close_code = code;
      event.close_reason = std::string(reason);
    }
    // Set for every accepted close frame, which ends Feed's loop.
    closed_ = true;
  }
  event.payload = std::move(payload);
  out.push_back(std::move(event));
}

}  // namespace tallwick::platform::hub
