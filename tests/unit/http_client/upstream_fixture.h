#pragma once

// Upstreams for the client tests: our own server (plain or TLS, on an ephemeral port) with a small
// application, a raw TCP server that answers every connection with fixed bytes, and a
// runner for client coroutines on the test thread.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/coroutine_runner.h"
#include "fixtures/server_fixture.h"
#include "platform/crypto/certificate.h"
#include "platform/http/server/request_pipeline.h"

namespace tallwick::platform::http::client::testing {

// Runs `work` to its end on `context` and returns its result (or rethrows its exception).
using tallwick::testing::RunToCompletion;
template <typename T>
T RunIo(boost::asio::io_context& context, boost::asio::awaitable<T> work) {
  return RunToCompletion(context, std::move(work));
}

// As RunIo, but stops the context once `work` has ended, though pooled HTTP/2 connections still
// read; they go on at the next run or close with the context.
template <typename T>
T RunIoUntilDone(boost::asio::io_context& context, boost::asio::awaitable<T> work) {
  std::exception_ptr error;
  std::optional<T> result;
  boost::asio::co_spawn(context, std::move(work), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    context.stop();
  });
  context.restart();
  context.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Endpoints:
//   GET  /hello        "hello" with a Content-Length; header X-Connection: the connection id
//   POST /echo         the request body streamed back (chunked); trailer X-Body-Length;
//                      header X-Request-Length: the request's Content-Length or "chunked"
//   POST /count        reads the body and answers with its length in bytes
//   GET  /big?<bytes>  that many bytes of 'x' in 64 KiB writes, chunked
//   GET  /slow-head    waits 10 s before answering
//   GET  /stall-body   writes "start", then waits 10 s; records whether the client went away
//   GET  /no-content   204
//   POST /reject       413 "too large" at once, the request body left unread
//   POST /trailers     reads the body, answers with its trailer fields, a "name: value" line each
//   GET  /upgrade      (Connection: upgrade) 101, "ready", echoes until the client's end, "bye"
//   GET  /headers      the request's authority, then its header fields, a "name: value" line each
//   GET  /huge-head?<n> an answer with n header fields "X-F: 1234567"
//   GET  /reset        HTTP/2: "partial", then the stream is reset (INTERNAL_ERROR)
//   GET  /reset-head   HTTP/2: the stream is reset before any answer
//   POST /grpc         reads the body, answers "reply" with trailers grpc-status 0 and
//                      grpc-message "fine"
class UpstreamApplication final : public RequestHandler {
 public:
  boost::asio::awaitable<void> InvokeAsync(HttpContext& context) override;
  // Distinct connections that sent requests so far.
  std::size_t ConnectionsSeen() const;
  // Whether a /stall-body request saw its client go away.
  bool StallAborted() const noexcept { return stall_aborted_.load(); }

 private:
  mutable std::mutex mutex_;
  std::set<std::uint64_t> connections_;
  std::atomic<bool> stall_aborted_{false};
};

// The upstream's application on our own server (see server_fixture.h): plain HTTP/1.1 by default,
// TLS with a certificate (HTTP/2 where "h2" is in its ALPN list), or prior-knowledge HTTP/2 on
// plain TCP.
class Upstream {
 public:
  explicit Upstream(tallwick::testing::ServerFixtureOptions options = {});
  // TLS with `certificate` (with its key) and `chain` for every handshake.
  explicit Upstream(crypto::Certificate certificate, std::vector<crypto::Certificate> chain = {});
  std::uint16_t Port() const { return server_.Port(); }
  UpstreamApplication& Application() { return application_; }
  // Stops the server without waiting: the listener closes, HTTP/2 connections send GOAWAY and
  // their open streams finish.
  void StopGracefully() { server_.BeginStop(); }

 private:
  UpstreamApplication application_;
  tallwick::testing::ServerFixture server_;
};

// Accepts connections on 127.0.0.1, one at a time, and answers the requests of each with
// `answers` in turn (after reading each request head), then closes it; with
// `close_on_next_request` only once the next request (or the client's close) arrived, as a server
// whose keep-alive time runs out just as a request goes out.
class RawServer {
 public:
  explicit RawServer(std::string answer)
      : RawServer(std::vector<std::string>{std::move(answer)}, false) {}
  RawServer(std::vector<std::string> answers, bool close_on_next_request);
  ~RawServer();
  std::uint16_t Port() const noexcept { return port_; }
  std::size_t Accepted() const noexcept { return accepted_.load(); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::array<int, 2> stop_{-1, -1};  // written to when the server stops
  std::thread thread_;
};

}  // namespace tallwick::platform::http::client::testing
