#pragma once

// A blocking client TCP socket to 127.0.0.1 with deadlines, for driving the server from a test
// thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallwick::platform::http::http2::testing {

class TestSocket {
 public:
  // `receive_buffer` > 0 shrinks SO_RCVBUF before connecting.
  explicit TestSocket(std::uint16_t port, int receive_buffer = 0);
  ~TestSocket();
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  // False when the peer is gone or the deadline passed before everything was sent.
  bool SendAll(std::string_view data,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  enum class ReadResult { kData, kTimeout, kClosed };
  // Appends what arrives within `timeout` (at most one read's worth) to `out`. At the end of the
  // server's stream, ends the sending side as well.
  ReadResult Receive(std::string& out, std::chrono::milliseconds timeout);

  void ShutdownSend() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace tallwick::platform::http::http2::testing
