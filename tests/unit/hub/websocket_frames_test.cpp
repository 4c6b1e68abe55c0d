// The client's WebSocket codec over byte tables: frames split at every byte, several frames in one
// read, fragmented messages with control frames between the fragments, every malformed case with
// the close code it is answered with, and the client's masked frames.

#include "platform/hub/websocket_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hub/websocket_client.h"

namespace tallwick::platform::hub {
namespace {

// A server frame: unmasked unless `mask` is set, the length in the shortest form unless
// `length_form` forces 126 or 127.
std::string Frame(bool fin, std::uint8_t opcode, std::string_view payload, std::uint8_t rsv = 0,
                  int length_form = 0, bool mask = false) {
  std::string out;
  // The first byte holds the fin bit (0x80), the reserved bits shifted into bits 4 to 6, and the
  // opcode in the low nibble; for example, rsv 0x4 sets 0x40.
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode));
  const std::uint64_t n = payload.size();
  // Forcing 126 or 127 lets a test write a short length in a longer form than needed, which the
  // decoder must reject.
  const int form = length_form != 0 ? length_form : (n <= 125 ? 0 : n <= 0xFFFF ? 126 : 127);
  const char mask_bit = mask ? static_cast<char>(0x80) : 0;
  if (form == 0) {
    // Lengths up to 125 fit in the seven bits beside the mask bit.
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
  } else if (form == 126) {
    out.push_back(static_cast<char>(mask_bit | 126));
    // Big-endian: 300 gives the bytes 0x01 and 0x2C.
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    // Eight bytes, most significant first: 70000 takes this form with five leading zero bytes.
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  // A masked frame carries a four-byte key after the length; the payload is then appended as
  // given.
  if (mask) out.append(4, '\0');
  out.append(payload);
  return out;
}

std::string Text(std::string_view payload, bool fin = true) {
  return Frame(fin, 0x1, payload);
}
std::string Cont(std::string_view payload, bool fin = true) {
  return Frame(fin, 0x0, payload);
}
std::string Ping(std::string_view payload) {
  return Frame(true, 0x9, payload);
}
std::string CloseFrame(std::string_view payload) {
  return Frame(true, 0x8, payload);
}
// Two bytes, high first: 1001 gives 0x03 and 0xE9.
std::string Code(std::uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// "T:hello", "B:...", "P:payload", "O:pong", "C:1000:reason", "C:-:" for each event.
std::string Describe(const WebSocketEvent& event) {
  // Flattens each event into a string, so whole event lists compare with one EXPECT_EQ; a close
  // without a code shows "-".
  switch (event.opcode) {
    case WebSocketOpcode::Text:
      return "T:" + event.payload;
    case WebSocketOpcode::Binary:
      return "B:" + event.payload;
    case WebSocketOpcode::Ping:
      return "P:" + event.payload;
    case WebSocketOpcode::Pong:
      return "O:" + event.payload;
    case WebSocketOpcode::Close:
      return "C:" + (event.close_code ? std::to_string(*event.close_code) : std::string("-")) +
             ":" + event.close_reason;
    default:
      return "?";
  }
}

// Feeds one decoder slice by slice and collects events across calls, so the decoder must buffer a
// frame split between Feed calls; substr clamps the last slice, so 7 bytes in chunks of 3 give
// slices of 3, 3 and 1.
std::vector<std::string> DecodeInChunks(
    const std::string& bytes, std::size_t chunk,
    std::size_t limit = WebSocketDecoder::kDefaultMaxMessageSize) {
  WebSocketDecoder decoder(limit);
  std::vector<WebSocketEvent> events;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    decoder.Feed(std::string_view(bytes).substr(i, chunk), events);
  }
  std::vector<std::string> out;
  for (const WebSocketEvent& event : events)
    out.push_back(Describe(event));
  return out;
}

TEST(WebSocketDecoder, DecodesWellFormedStreamsWhateverTheReadBoundaries) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
  };
  // 300 bytes need the 16-bit length form and 70000 the 64-bit form.
  const std::string big16(300, 'a');
  const std::string big64(70000, 'b');
  // The split-character case requires UTF-8 to be checked on the whole message, not per fragment.
  const std::vector<Case> cases = {
      {"one text frame", Text("hello"), {"T:hello"}},
      {"an empty text frame", Text(""), {"T:"}},
      {"several frames in one read",
       Text("a") + Text("b") + Frame(true, 0x2, "c"),
       {"T:a", "T:b", "B:c"}},
      {"a fragmented message",
       Text("Hel", false) + Cont("lo ", false) + Cont("world"),
       {"T:Hello world"}},
      {"control frames between fragments",
       Text("a", false) + Ping("p") + Frame(true, 0xA, "q") + Cont("b"),
       {"P:p", "O:q", "T:ab"}},
      {"a character split between fragments", Text("\xC3", false) + Cont("\xA9"), {"T:\xC3\xA9"}},
      {"a 16-bit length", Text(big16), {"T:" + big16}},
      {"a 64-bit length", Text(big64), {"T:" + big64}},
      {"a close frame with code and reason, bytes after it ignored",
       CloseFrame(Code(1001) + "going") + Text("late"),
       {"C:1001:going"}},
      {"a close frame without payload", CloseFrame(""), {"C:-:"}},
      {"a close frame with a private code", CloseFrame(Code(4000)), {"C:4000:"}},
  };
  for (const Case& c : cases) {
    // Chunks of 1 split every header and payload byte, chunks of 3 fall at mixed places, and the
    // full size gives a single read.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", read " + std::to_string(chunk) + " bytes at a time");
      EXPECT_EQ(DecodeInChunks(c.bytes, chunk), c.expected);
    }
  }
}

TEST(WebSocketDecoder, RejectsMalformedStreamsWithTheFittingCloseCode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;
    std::size_t limit = WebSocketDecoder::kDefaultMaxMessageSize;
  };
  // The fragment case lowers the limit to 10: each fragment alone (5 and 6 bytes) fits, but their
  // sum of 11 does not.
  const std::vector<Case> cases = {
      {"a reserved bit", Frame(true, 0x1, "x", 0x4), 1002},
      {"another reserved bit", Frame(true, 0x1, "x", 0x1), 1002},
      {"a reserved data opcode", Frame(true, 0x3, "x"), 1002},
      {"a reserved control opcode", Frame(true, 0xB, "x"), 1002},
      {"a masked server frame", Frame(true, 0x1, "x", 0, 0, true), 1002},
      {"a continuation without a message", Cont("x"), 1002},
      {"a new message inside a fragmented one", Text("a", false) + Text("b"), 1002},
      {"a fragmented ping", Frame(false, 0x9, "p"), 1002},
      {"a ping longer than 125 bytes", Ping(std::string(126, 'p')), 1002},
      {"a 16-bit length below 126", Frame(true, 0x1, "short", 0, 126), 1002},
      {"a 64-bit length that fits 16 bits", Frame(true, 0x1, "short", 0, 127), 1002},
      {"a 64-bit length with its top bit set",
       std::string("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10), 1002},
      {"a frame above the limit, told by its header alone",
       std::string("\x82\x7F\x00\x00\x00\x00\x00\x10\x00\x01", 10), 1009},
      {"fragments adding up above the limit", Text("12345", false) + Cont("123456"), 1009, 10},
      {"a text message that is not UTF-8", Text("\xC3\x28"), 1007},
      {"an overlong encoding", Text("\xC0\xAF"), 1007},
      {"a surrogate", Text("\xED\xA0\x80"), 1007},
      {"a truncated character at the end of a message", Text("ab\xE2\x82"), 1007},
      {"a close frame of one byte", CloseFrame("\x03"), 1002},
      {"a close code below 1000", CloseFrame(Code(999)), 1002},
      {"the close code 1005", CloseFrame(Code(1005)), 1002},
      {"the close code 1006", CloseFrame(Code(1006)), 1002},
      {"an unassigned close code", CloseFrame(Code(1016)), 1002},
      {"a close code above 4999", CloseFrame(Code(5000)), 1002},
      {"a close reason that is not UTF-8", CloseFrame(Code(1000) + "\xFF"), 1007},
  };
  // Each case uses a fresh decoder; a Feed that returns without throwing is a failure, and an
  // exception of any other type escapes and fails the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketDecoder decoder(c.limit);
    std::vector<WebSocketEvent> events;
    try {
      decoder.Feed(c.bytes, events);
      ADD_FAILURE() << "accepted";
    } catch (const WebSocketProtocolError& e) {
      EXPECT_EQ(e.CloseCode(), c.code) << e.what();
    }
  }
}

// The client's frames are final, masked with the given key, and carry their length in the
// shortest form; unmasking gives the payload back.
TEST(WebSocketEncoder, MasksAndEncodesEveryLengthForm) {
  struct Case {
    std::size_t length;
    std::string header_after_opcode;  // the length bytes, mask bit included
  };
  // None of the key bytes is zero, so masking changes every payload byte.
  const WebSocketMask mask{0x12, 0x34, 0x56, 0x78};
  const std::vector<Case> cases = {
      {0, "\x80"},
      {125, "\xFD"},
      {126, std::string("\xFE\x00\x7E", 3)},
      {65535, "\xFE\xFF\xFF"},
      {65536, std::string("\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Letters cycling from a to z make a payload whose bytes all differ from their masked form.
    std::string payload(c.length, '\0');
    for (std::size_t i = 0; i < c.length; ++i)
      payload[i] = static_cast<char>('a' + i % 26);
    std::string out;
    AppendClientFrame(out, WebSocketOpcode::Text, payload, mask);
    // One opcode byte, the length bytes, four key bytes and the payload: 126 gives 1 + 3 + 4 + 126
    // = 134.
    ASSERT_EQ(out.size(), 1 + c.header_after_opcode.size() + 4 + c.length);
    // The final bit and the text opcode together.
    EXPECT_EQ(static_cast<std::uint8_t>(out[0]), 0x81);
    EXPECT_EQ(out.substr(1, c.header_after_opcode.size()), c.header_after_opcode);
    const std::size_t key_at = 1 + c.header_after_opcode.size();
    EXPECT_EQ(out.substr(key_at, 4), "\x12\x34\x56\x78");
    std::string unmasked = out.substr(key_at + 4);
    for (std::size_t i = 0; i < unmasked.size(); ++i) {
      // XOR with the key byte at i mod 4 undoes the mask.
      unmasked[i] = static_cast<char>(static_cast<std::uint8_t>(unmasked[i]) ^ mask[i % 4]);
    }
    EXPECT_EQ(unmasked, payload);
    // Checked for payloads longer than 4 bytes: their first four bytes must differ, showing the
    // key was applied and not only written.
    if (c.length > 4) {
      EXPECT_NE(out.substr(key_at + 4, 4), payload.substr(0, 4));
    }
  }
}

TEST(WebSocketEncoder, AClosePayloadKeepsWholeCharactersWithin125Bytes) {
  // The code comes first as two big-endian bytes, then the reason.
  EXPECT_EQ(ClosePayload(1000, "bye"), std::string("\x03\xE8", 2) + "bye");
  // 122 ASCII bytes, then a two-byte character that would end at byte 125 of 125 allowed: kept;
  // one more ASCII byte in front pushes it past the limit: dropped whole.
  const std::string fits = std::string(121, 'a') + "\xC3\xA9";
  // 2 code bytes + 121 + 2 = 125, exactly the limit, so the character stays.
  EXPECT_EQ(ClosePayload(1002, fits).size(), 125u);
  const std::string cut = std::string(122, 'a') + "\xC3\xA9";
  // 2 + 122 + 2 = 126 would exceed 125, so the whole character is dropped and no partial byte
  // remains, which leaves 124 bytes.
  EXPECT_EQ(ClosePayload(1002, cut), std::string("\x03\xEA", 2) + std::string(122, 'a'));
}

// The opening handshake's key and the answer the server must give (RFC 6455's own example).
TEST(WebSocketHandshake, KeysAreFreshAndTheAcceptValueFollowsTheRfc) {
  // A known key and its expected accept value pin the computation.
  EXPECT_EQ(WebSocketAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string first = NewWebSocketKey();
  // 24 characters ending in two padding characters is the base64 length of 16 bytes; two calls
  // must differ.
  EXPECT_EQ(first.size(), 24u);
  EXPECT_TRUE(first.ends_with("=="));
  EXPECT_NE(first, NewWebSocketKey());
}

}  // namespace
}  // namespace tallwick::platform::hub
