#pragma once

// The HTTP client (HTTP/1.1, and HTTP/2 where a request asks for it): requests whose bodies are
// streamed while the response arrives, responses whose bodies are read in parts as they arrive,
// pooled connections per I/O thread (multiplexed ones for HTTP/2), upgrades to raw byte streams
// (the same ByteTransport an upgraded server connection is). Every
// call runs on the caller's executor.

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
#include "platform/http/common/http_headers.h"
#include "platform/http/transport/byte_transport.h"
#include "platform/net/uri.h"

namespace tallwick::platform::telemetry {
class Activity;
}

namespace tallwick::platform::http::client {

// A request body the client pulls from: ReadAsync fills `buffer` and returns the bytes written,
// 0 at the end. With a known length the body is sent with Content-Length, otherwise chunked
// (HTTP/1.1). The next part is asked for only once the previous one was written.
//
// The body is sent by a coroutine of its own while the response is read, and the exchange owns
// the source: it is destroyed once sent, or once the exchange ended. ReadAsync should end soon
// (throwing) when the awaiting coroutine is cancelled: that is how a stopped exchange lets go of
// it.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  virtual std::optional<std::uint64_t> Length() const = 0;
  virtual boost::asio::awaitable<std::size_t> ReadAsync(std::span<char> buffer) = 0;
  // Trailer fields to send after the body; asked once ReadAsync returned 0. Sent as chunked
  // trailers on HTTP/1.1 (only for a body without a length) and as a trailing HEADERS frame on
  // HTTP/2.
  virtual const HttpHeaders* Trailers() const { return nullptr; }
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

enum class HttpVersionMode {
  // HTTP/1.1 (with TLS, "h2" is left out of the ALPN offer).
  Http11,
  // HTTP/2 where TLS negotiates "h2", HTTP/1.1 otherwise (and always without TLS).
  Http2OrLower,
  // HTTP/2 only: TLS must negotiate "h2" (else HttpRequestError ProtocolNotSupported); without
  // TLS, HTTP/2 with prior knowledge.
  Http2Exact,
};

// Where a request goes, parsed once by the caller instead of an absolute URI per request.
struct UpstreamTarget {
  bool https = false;
  std::string host;  // without brackets for IPv6 literals
  int port = 0;
  // The Host header (HTTP/1.1) or :authority (HTTP/2) unless the request carries a Host header:
  // the host (IPv6 literals in brackets) and the port unless it is the scheme's default.
  std::string authority;
  // "/a/b?x=1", or "*" (asterisk form, for OPTIONS only): the request line's target on HTTP/1.1,
  // :path on HTTP/2.
  std::string path_and_query;

  // From an absolute http or https URI; throws ArgumentError for other schemes.
  static UpstreamTarget FromUri(const net::Uri& uri);
};

struct HttpClientRequest {
  std::string method = "GET";
  // Absolute, or relative to the client's base address. Ignored when `target` is set.
  std::string uri;
  // The target already parsed; wins over `uri` and the base address.
  std::optional<UpstreamTarget> target;
  // Sent as given; Host is added from the URI unless present. Content-Length and
  // Transfer-Encoding come from the body. "Connection: upgrade" with "Upgrade: <protocol>" asks
  // for an upgrade, which goes over HTTP/1.1 unless the version is Http2Exact. On HTTP/2 the
  // connection-specific fields (Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding,
  // Upgrade, TE other than "trailers") are left out and Host becomes :authority.
  HttpHeaders headers;
  std::unique_ptr<HttpBodySource> body;
  // Between two reads of the response body; unset: the client's default.
  std::optional<std::variant<NoActivityTimeout, std::chrono::milliseconds>> activity_timeout;
  HttpVersionMode version = HttpVersionMode::Http11;
  // The span the request belongs to, which must outlive SendAsync; null: the activity current
  // on the thread when SendAsync starts. While the client's instrumentation is listened to, the
  // request's own span is its child and the request carries that span's traceparent.
  const telemetry::Activity* parent_activity = nullptr;
  // False: no span, no duration and no traceparent for this request. The telemetry exporter's own
  // requests say so, or exporting spans would make spans to export.
  bool instrumented = true;
};

class HttpClientResponse {
 public:
  struct State;
  explicit HttpClientResponse(std::shared_ptr<State> state);
  HttpClientResponse(HttpClientResponse&&) noexcept;
  HttpClientResponse& operator=(HttpClientResponse&&) noexcept;
  ~HttpClientResponse();

  int StatusCode() const noexcept;
  const std::string& Reason() const noexcept;
  // 11 for HTTP/1.1, 10 for HTTP/1.0, 20 for HTTP/2.
  int Version() const noexcept;
  const HttpHeaders& Headers() const noexcept;
  // Moves the head's fields out (Headers() and Header() find nothing afterwards).
  HttpHeaders TakeHeaders() noexcept;
  // The first value of a header (name compared without case).
  std::optional<std::string> Header(std::string_view name) const;
  // Trailer fields (of a chunked body, or HTTP/2 trailers such as gRPC's grpc-status), complete
  // once ReadBodyAsync returned 0.
  const HttpHeaders& Trailers() const noexcept;
  // The ALPN protocol of the connection ("" without TLS).
  const std::string& NegotiatedProtocol() const noexcept;

  // Reads the next part of the body into `buffer`; 0 at its end. An HTTP/1.1 connection goes
  // back to the pool once the body was read to its end and the request body was sent completely
  // before the response began; otherwise it is closed (a request body still being sent when the
  // response ends is stopped). When it returns 0 or throws, the request body source has been let
  // go of. Throws HttpRequestError, HttpTimeoutError when the activity time-out passes,
  // OperationCanceledError when the request's token is cancelled, and what the request's body
  // source threw when sending the body failed that way.
  boost::asio::awaitable<std::size_t> ReadBodyAsync(std::span<char> buffer);
  // The whole remaining body; for small bodies.
  boost::asio::awaitable<std::string> ReadBodyToEndAsync();

  // Stops sending the request body if it is still being sent (its connection or stream is then
  // not reused) and returns once the client has let go of the body source. Await it before what
  // the source reads from goes away when the response is dropped before ReadBodyAsync returned 0
  // or threw: destroying the response only starts the stop.
  boost::asio::awaitable<void> StopRequestBodyAsync();

  // After a 101 answer to an upgrade request: the connection as a raw byte stream, the bytes the
  // server sent right after the 101 head first; its reads and writes throw HttpRequestError
  // (ConnectionReset). Once; the connection never goes back to the pool. Throws
  // InvalidOperationError otherwise.
  std::unique_ptr<ByteTransport> DetachUpgradedStream();

 private:
  std::shared_ptr<State> state_;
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

  // Sends the request head and returns once the response head arrived; the request body goes on
  // being sent meanwhile. `cancellation` ends the exchange (also while the body is read) and
  // closes its connection (HTTP/2: resets its stream). Throws HttpRequestError,
  // HttpTimeoutError, OperationCanceledError, ArgumentError for an unusable URI. When it throws,
  // the body source has been let go of.
  boost::asio::awaitable<HttpClientResponse> SendAsync(HttpClientRequest request,
                                                       async::CancellationToken cancellation = {});

 private:
  std::shared_ptr<const HttpClientHandler> handler_;
  std::optional<net::Uri> base_address_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(100)};
  std::optional<std::chrono::milliseconds> activity_timeout_;
};

}  // namespace tallwick::platform::http::client
