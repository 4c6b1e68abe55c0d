#pragma once

// The HTTP/1.1 client: requests with streamed bodies, responses whose bodies are read in
// parts as they arrive, pooled connections per I/O thread. Every call runs on the caller's
// executor.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/cancellation.h"
#include "platform/http/client/http_client_errors.h"
#include "platform/http/client/http_client_handler.h"
#include "platform/net/uri.h"

namespace tallwick::platform::http::client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request body the client pulls from: ReadAsync fills `buffer` and returns the bytes written,
// 0 at the end. With a known length the body is sent with Content-Length, otherwise chunked.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  virtual std::optional<std::uint64_t> Length() const = 0;
  virtual boost::asio::awaitable<std::size_t> ReadAsync(std::span<char> buffer) = 0;
};

// A body held in memory.
class StringBodySource final : public HttpBodySource {
 public:
  explicit StringBodySource(std::string text) : text_(std::move(text)) {}
  std::optional<std::uint64_t> Length() const override { return text_.size(); }
  boost::asio::awaitable<std::size_t> ReadAsync(std::span<char> buffer) override;

 private:
  std::string text_;
  std::size_t offset_ = 0;
};

struct NoActivityTimeout {};

struct HttpRequest {
  std::string method = "GET";
  // Absolute, or relative to the client's base address.
  std::string uri;
  // Sent as given; Host is added from the URI unless present. Content-Length and
  // Transfer-Encoding come from the body.
  HeaderList headers;
  std::unique_ptr<HttpBodySource> body;
  // Between two reads of the response body; unset: the client's default.
  std::optional<std::variant<NoActivityTimeout, std::chrono::milliseconds>> activity_timeout;
};

class HttpResponse {
 public:
  struct State;
  explicit HttpResponse(std::unique_ptr<State> state);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int StatusCode() const noexcept;
  const std::string& Reason() const noexcept;
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  int Version() const noexcept;
  const HeaderList& Headers() const noexcept;
  // The first value of a header (name compared without case).
  std::optional<std::string> Header(std::string_view name) const;
  // Trailer fields of a chunked body, complete once ReadBodyAsync returned 0.
  const HeaderList& Trailers() const noexcept;
  // The ALPN protocol of the connection ("" without TLS).
  const std::string& NegotiatedProtocol() const noexcept;

  // Reads the next part of the body into `buffer`; 0 at its end. The connection goes back to the
  // pool once the body was read to its end. Throws HttpRequestError, HttpTimeoutError when the
  // activity time-out passes, OperationCanceledError when the request's token is cancelled.
  boost::asio::awaitable<std::size_t> ReadBodyAsync(std::span<char> buffer);
  // The whole remaining body; for small bodies.
  boost::asio::awaitable<std::string> ReadBodyToEndAsync();

 private:
  std::unique_ptr<State> state_;
};

class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<const HttpClientHandler> handler);

  void SetBaseAddress(std::optional<net::Uri> base) { base_address_ = std::move(base); }
  const std::optional<net::Uri>& BaseAddress() const noexcept { return base_address_; }
  // From the start until the response head arrived. Default 100 s.
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::chrono::milliseconds Timeout() const noexcept { return timeout_; }
  // Between reads of a response body unless a request sets its own; none by default.
  void SetActivityTimeout(std::optional<std::chrono::milliseconds> timeout) {
    activity_timeout_ = timeout;
  }
  const HttpClientHandler& Handler() const noexcept { return *handler_; }

  // Sends the request and returns once the response head arrived. `cancellation` ends the
  // exchange (also while the body is read) and closes its connection. Throws HttpRequestError,
  // HttpTimeoutError, OperationCanceledError, ArgumentError for an unusable URI.
  boost::asio::awaitable<HttpResponse> SendAsync(HttpRequest request,
                                                 async::CancellationToken cancellation = {});

 private:
  std::shared_ptr<const HttpClientHandler> handler_;
  std::optional<net::Uri> base_address_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(100)};
  std::optional<std::chrono::milliseconds> activity_timeout_;
};

}  // namespace tallwick::platform::http::client
