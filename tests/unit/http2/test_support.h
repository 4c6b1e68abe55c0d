#pragma once

// Helpers shared by the HTTP/2 connection tests.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "fixtures/server_fixture.h"
#include "platform/async/cancellation.h"
#include "platform/http/server/http_context.h"
#include "platform/http/server/server_limits.h"

namespace tallwick::platform::http::http2::testing {

// The server under test: HTTP/2 with prior knowledge on a plain listener of 127.0.0.1.
::tallwick::testing::ServerFixtureOptions PriorKnowledge(ServerLimits limits = {});

// Reads the whole request body.
boost::asio::awaitable<std::string> ReadAllAsync(HttpContext& context,
                                                 std::size_t chunk = 16 * 1024);

// Writes `text` as the response body and completes the response.
boost::asio::awaitable<void> RespondAsync(HttpContext& context, std::string text, int status = 200);

// A one-way signal from the test thread to handlers: they wait until it is opened.
class Gate {
 public:
  void Open() { source_.Cancel(); }
  bool IsOpen() const noexcept { return source_.IsCancellationRequested(); }
  boost::asio::awaitable<void> WaitAsync() const;

 private:
  async::CancellationSource source_;
};

// A temporary file holding `content`, removed on destruction.
class TempFile {
 public:
  explicit TempFile(const std::string& content);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Path() const noexcept { return path_; }
  std::string Read() const;

 private:
  std::string path_;
};

// Deterministic bytes that differ at every offset of a long run.
std::string PatternBytes(std::size_t size, std::uint32_t seed = 1);

}  // namespace tallwick::platform::http::http2::testing
