#pragma once

// A hub server for the hub client's tests, built on Boost.Beast (HTTP and WebSocket: an
// implementation independent of the client's own codec) over TLS on 127.0.0.1 (an ephemeral port),
// asking every client for a certificate. It answers the negotiation as the test says, accepts the
// WebSocket, reads the client's handshake and answers it, and then lets the test send messages,
// pings and close frames, drop the connection, and read back the records the client sent. It runs
// on a thread of its own; every method may be called from any thread and none blocks for long.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/test_ca.h"

namespace tallwick::platform::hub::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // The common name of the client certificate of the request's connection ("" without one).
  std::string client_subject;

  std::optional<std::string> Header(std::string_view name) const;
};

struct NegotiateAnswer {
  int status = 200;
  std::string body;
};

// One accepted WebSocket.
class ServerSocket {
 public:
  struct State;
  explicit ServerSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Sends `text` as one text message.
  void Send(std::string text);
  // Sends a ping; the client's pong is counted.
  void Ping();
  void Close(std::uint16_t code, std::string reason = {});
  // Closes the TCP connection without a close frame.
  void Drop();

  // The records the client sent after its handshake, in order (separators removed).
  std::vector<std::string> Records() const;
  std::size_t Pongs() const;
  // Whether the client's close frame arrived or the connection ended, and the close code seen.
  bool Ended() const;
  std::optional<std::uint16_t> ClientCloseCode() const;

 private:
  std::shared_ptr<State> state_;
};

class TestHubServer {
 public:
  struct Options {
    // What the handshake record of the client is answered with (the separator included); none:
    // never answered.
    std::optional<std::string> handshake_answer = std::string("{}\x1e");
  };

  TestHubServer(const tallwick::testing::TestCa& authority, Options options);
  explicit TestHubServer(const tallwick::testing::TestCa& authority)
      : TestHubServer(authority, Options{}) {}
  ~TestHubServer();
  TestHubServer(const TestHubServer&) = delete;
  TestHubServer& operator=(const TestHubServer&) = delete;

  std::uint16_t Port() const noexcept { return port_; }
  // "https://localhost:<port>" followed by `path`.
  std::string Url(const std::string& path = "/hub") const;

  // Answers POST .../negotiate; by default a version 1 answer offering WebSockets with
  // connection id "connection-<n>" and token "token-<n>" (n counts the negotiations from 1).
  void OnNegotiate(std::function<NegotiateAnswer(const SeenRequest&, int number)> answer);
  static NegotiateAnswer DefaultNegotiateAnswer(int number);

  std::vector<SeenRequest> Requests() const;
  // The WebSockets accepted so far (after the client's handshake record), oldest first.
  std::vector<ServerSocket> Sockets() const;
  // The handshake records the clients sent.
  std::vector<std::string> Handshakes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tallwick::platform::hub::testing
