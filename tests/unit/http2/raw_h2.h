#pragma once

// Byte-level HTTP/2 for tests that send what no well-behaved client would: frames built by hand
// (with an HPACK encoder that validates nothing) over a raw connection that records every frame
// the server sends back.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_socket.h"

namespace tallwick::platform::http::http2::testing {

using RawFields = std::vector<std::pair<std::string, std::string>>;

std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                  std::string_view payload);
std::string SettingsFrame(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries);
std::string RstStreamFrame(std::uint32_t stream_id, std::uint32_t error_code);
std::string WindowUpdateFrame(std::uint32_t stream_id, std::uint32_t increment);
std::string PingFrame(std::string_view eight_bytes, bool ack = false);

// An HPACK encoder for one connection (it keeps the dynamic table across blocks).
class HpackEncoder {
 public:
  HpackEncoder();
  std::string Encode(const RawFields& fields);

 private:
  std::unique_ptr<nghttp2_hd_deflater, void (*)(nghttp2_hd_deflater*)> deflater_;
};

struct ReceivedFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;
  std::string payload;
  RawFields fields;  // decoded, for HEADERS
};

class RawConnection {
 public:
  // Connects and sends the client preface and an empty SETTINGS frame unless told not to.
  explicit RawConnection(std::uint16_t port, bool send_preface = true);
  ~RawConnection();

  void Send(std::string_view bytes);
  // Reads and records frames until `done()` holds, the server closes, or the deadline.
  bool ReadUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Reads until the server closes the connection.
  bool ReadUntilClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    ReadUntil([] { return false; }, timeout);
    return closed_;
  }

  bool Closed() const noexcept { return closed_; }
  const std::vector<ReceivedFrame>& Frames() const noexcept { return frames_; }
  std::optional<std::uint32_t> GoAwayCode() const;
  std::optional<std::uint32_t> ResetCode(std::uint32_t stream_id) const;
  std::optional<int> Status(std::uint32_t stream_id) const;
  HpackEncoder& Encoder() noexcept { return encoder_; }
  TestSocket& Socket() noexcept { return socket_; }

 private:
  void ParseFrames();

  TestSocket socket_;
  HpackEncoder encoder_;
  std::unique_ptr<nghttp2_hd_inflater, void (*)(nghttp2_hd_inflater*)> inflater_;
  std::string input_;
  std::vector<ReceivedFrame> frames_;
  bool closed_ = false;
};

}  // namespace tallwick::platform::http::http2::testing
