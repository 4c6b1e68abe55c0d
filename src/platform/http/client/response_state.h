#pragma once

// What a response keeps while its body is read, whichever protocol carries it: the head, the
// trailers and the read limits here; the protocol's own state (HTTP/1.1 connection and parser,
// HTTP/2 stream) in a derived type. Internal to the client; Beast and nghttp2 stay out.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/http/client/http_client.h"

namespace tallwick::platform::http::client {

struct HttpClientResponse::State {
  virtual ~State() = default;

  // Reads the next part of the body (0 at its end) without the read limits, which the caller
  // applies. Throws HttpRequestError.
  virtual boost::asio::awaitable<std::size_t> ReadBodyPartAsync(std::span<char> buffer) = 0;
  // Reads the next part if it is already here (read ahead, or the end known), without waiting and
  // so without a time limit or cancellation hook; nullopt when a read would have to wait.
  virtual std::optional<std::size_t> TryReadBufferedBody(std::span<char> buffer) = 0;
  // A read failed or was abandoned: the exchange ends and its connection (HTTP/2: its stream)
  // is not reused.
  virtual void Abort() noexcept = 0;
  virtual boost::asio::awaitable<void> StopRequestBodyAsync() = 0;
  virtual std::unique_ptr<ByteTransport> DetachUpgradedStream() {
    throw InvalidOperationError("The response is not a switch to another protocol.");
  }

  async::CancellationToken cancellation;
  std::optional<std::chrono::milliseconds> activity_timeout;
  bool body_done = false;

  int status = 0;
  int version = 11;
  std::string reason;
  HttpHeaders headers;
  HttpHeaders trailers;
  std::string alpn;
};

}  // namespace tallwick::platform::http::client
