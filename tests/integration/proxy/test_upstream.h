#pragma once

// Upstream servers for the proxy tests: our HTTP server on an ephemeral port (plain, or TLS with a
// given certificate and ALPN "h2" and "http/1.1"), answering with what it received so tests can
// check what the proxy sent.
//
// Endpoints:
//   any path      200 "upstream=<name> method=<m> target=<raw target> host=<Host> version=<v>"; the
//                 request's fields come back as response fields prefixed "x-seen-" (lower case)
//   /echo         the request body streamed back (chunked); trailer "x-body-length"
//   /trailers     reads the body, answers with the request's trailer fields, a "name: value" line
//                 each
//   /status/<n>   answers with status n and an empty body
//   /slow         waits 3 s before answering
//   /stall        sends the head and "start", then waits up to 10 s for the client to go away;
//                 Aborted() tells whether it did
//   /big/<n>      n bytes of 'x'
//   /grpc         HTTP/2 only: reads the body, answers "pong" with trailers grpc-status: 0 and
//                 grpc-message: ok
//   /ws           upgrade: answers 101 and echoes every byte on the raw stream until the peer ends

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/certificate.h"
#include "platform/http/server/http_server.h"

namespace tallwick::testing {

class UpstreamApp final : public platform::http::RequestHandler {
 public:
  explicit UpstreamApp(std::string name) : name_(std::move(name)) {}
  boost::asio::awaitable<void> InvokeAsync(platform::http::HttpContext& context) override;
  std::size_t Requests() const noexcept { return requests_.load(); }
  bool Aborted() const noexcept { return aborted_.load(); }

 private:
  std::string name_;
  std::atomic<std::size_t> requests_{0};
  std::atomic<bool> aborted_{false};
};

class TestUpstream {
 public:
  // Plain HTTP, or TLS with `certificate` (its key included) offering "h2" and "http/1.1".
  explicit TestUpstream(std::string name,
                        std::optional<platform::crypto::Certificate> certificate = std::nullopt);
  ~TestUpstream();
  TestUpstream(const TestUpstream&) = delete;
  TestUpstream& operator=(const TestUpstream&) = delete;

  std::uint16_t Port() const { return server_->BoundPort(0); }
  // "http://127.0.0.1:<port>" or "https://<host>:<port>".
  std::string Address(const std::string& host = "127.0.0.1") const;
  UpstreamApp& App() noexcept { return app_; }

 private:
  bool tls_;
  UpstreamApp app_;
  boost::asio::io_context control_;
  std::unique_ptr<platform::http::HttpServer> server_;
};

}  // namespace tallwick::testing
