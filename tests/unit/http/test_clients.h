#pragma once

// Clients for the HTTP server tests: a blocking raw socket client with time-outs, and runners for
// curl and openssl s_client.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/child_process.h"

namespace tallwick::platform::http::testing {

using namespace std::chrono_literals;

struct RawResponse {
  int status = 0;
  std::string head;  // status line and header fields, as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::pair<std::string, std::string>> trailers;

  std::optional<std::string> Header(std::string_view name) const;
};

// A blocking TCP client; every read has a time-out so a broken server fails the test instead of
// hanging it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, const std::string& address = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the connection is gone.
  bool Send(std::string_view data);
  // One response: interim 1xx responses come back on their own. nullopt when the connection
  // closed or nothing complete arrived in time.
  std::optional<RawResponse> ReadResponse(bool head_request = false,
                                          std::chrono::milliseconds timeout = 5s);
  // Everything until the server closes (or the time-out).
  std::string ReadUntilClosed(std::chrono::milliseconds timeout = 5s);
  // True when the server closed or reset the connection within the time-out (data is dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = 5s);
  void ShutdownWrite();
  void SetReceiveBuffer(int bytes);
  int Descriptor() const noexcept { return fd_; }

 private:
  // Appends what arrives within the time-out; false when the connection closed.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string input_;
};

// A raw request with the given head lines ("GET / HTTP/1.1", "Host: x", ...) and body.
std::string MakeRequest(std::string_view request_line, std::vector<std::string> headers = {},
                        std::string_view body = {});

struct ProcessResult {
  int exit_code = -1;
  std::string output;   // stdout and stderr
  std::string headers;  // curl: the response heads (-D)
  std::string body;     // curl: the body (-o)
};

// Runs curl with "-sS -D <file> -o <file>" and the given arguments.
ProcessResult RunCurl(const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = 30s);
// Runs "openssl s_client <args>" with `input` as its standard input (nothing by default).
ProcessResult RunSClient(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = 30s, const std::string& input = {});

}  // namespace tallwick::platform::http::testing
