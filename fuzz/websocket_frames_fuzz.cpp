// Fuzzes the hub client's WebSocket frame decoder with server byte streams.
// Properties checked:
//  - nothing but WebSocketProtocolError escapes, and its close code is 1002, 1007 or 1009;
//  - the events do not depend on how the stream is cut into reads (whole, byte by byte, or cut
//    where the first byte says), nor does the failure;
//  - a text message is valid UTF-8, a message is within the size limit, a control payload within
//    125 bytes, and nothing follows a close frame.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/hub/websocket_frames.h"

using tallwick::fuzz::Check;
using tallwick::platform::hub::IsValidUtf8;
using tallwick::platform::hub::WebSocketDecoder;
using tallwick::platform::hub::WebSocketEvent;
using tallwick::platform::hub::WebSocketOpcode;
using tallwick::platform::hub::WebSocketProtocolError;

namespace {

constexpr std::size_t kLimit = 4096;

struct Outcome {
  std::vector<WebSocketEvent> events;
  std::optional<std::uint16_t> failure;
};

Outcome Decode(std::string_view bytes, std::size_t chunk) {
  WebSocketDecoder decoder(kLimit);
  Outcome outcome;
  try {
    for (std::size_t i = 0; i < bytes.size(); i += chunk) {
      decoder.Feed(bytes.substr(i, chunk), outcome.events);
    }
  } catch (const WebSocketProtocolError& e) {
    outcome.failure = e.CloseCode();
  }
  return outcome;
}

bool Same(const Outcome& a, const Outcome& b) {
  if (a.failure != b.failure || a.events.size() != b.events.size()) return false;
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    const WebSocketEvent& x = a.events[i];
    const WebSocketEvent& y = b.events[i];
    if (x.opcode != y.opcode || x.payload != y.payload || x.close_code != y.close_code ||
        x.close_reason != y.close_reason) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = 1 + data[0] % 32;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = Decode(bytes, bytes.size() + 1);
  Check(Same(whole, Decode(bytes, 1)), "byte-by-byte reads decode alike");
  Check(Same(whole, Decode(bytes, cut)), "reads of any size decode alike");
  if (whole.failure) {
    const std::uint16_t code = *whole.failure;
    Check(code == 1002 || code == 1007 || code == 1009, "a known close code");
  }
  for (std::size_t i = 0; i < whole.events.size(); ++i) {
    const WebSocketEvent& event = whole.events[i];
    switch (event.opcode) {
      case WebSocketOpcode::Text:
        Check(IsValidUtf8(event.payload), "text is UTF-8");
        [[fallthrough]];
      case WebSocketOpcode::Binary:
        Check(event.payload.size() <= kLimit, "a message within the limit");
        break;
      case WebSocketOpcode::Close:
        Check(i + 1 == whole.events.size(), "nothing after a close frame");
        Check(IsValidUtf8(event.close_reason), "a close reason is UTF-8");
        [[fallthrough]];
      case WebSocketOpcode::Ping:
      case WebSocketOpcode::Pong:
        Check(event.payload.size() <= 125, "a control payload within 125 bytes");
        break;
      default:
        Check(false, "only message and control events");
    }
  }
  return 0;
}
