#pragma once

// The server's view of one request/response exchange, the same for HTTP/1.1 and HTTP/2. A
// handler reads the request (headers, then the body as a stream), sets the response status and
// headers, and writes the body as a stream; every operation is a coroutine on the connection's
// own I/O thread, and writes apply back-pressure (they complete when the data was handed to the
// transport within its flow-control limits).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/async/cancellation.h"
#include "platform/http/common/http_headers.h"
#include "platform/http/server/connection_info.h"
#include "platform/http/server/local_reply.h"
#include "platform/http/server/proxy_request_record.h"
#include "platform/http/server/request_items.h"
#include "platform/http/server/route_values.h"

namespace tallwick::platform::telemetry {
class Activity;
}

namespace tallwick::platform::http {

class ByteTransport;

enum class HttpVersion { Http10, Http11, Http2 };

// "HTTP/1.0", "HTTP/1.1", "HTTP/2".
std::string_view ToString(HttpVersion version) noexcept;

struct HttpRequest {
  std::string method;      // "GET"
  std::string scheme;      // "http" or "https"
  std::string authority;   // the Host header (HTTP/1.1) or :authority (HTTP/2), port included
  std::string path;        // the decoded path ("/a b"), beginning with "/" ("*" for OPTIONS *)
  std::string raw_target;  // the request target as sent ("/a%20b?x=1")
  std::string query;       // the raw query including its leading "?", or empty
  HttpVersion version = HttpVersion::Http11;
  HttpHeaders headers;  // without HTTP/2 pseudo-headers
  std::optional<std::int64_t> content_length;
  // The request carries a body: a positive Content-Length or a chunked body (HTTP/1.1), or a
  // stream that the HEADERS frame did not end (HTTP/2). The body may still turn out empty.
  bool has_body = false;
  // An HTTP/1.1 "Connection: upgrade" request (any protocol in "Upgrade").
  bool is_upgrade = false;
  // An upgrade to "websocket" (GET, Upgrade: websocket, Sec-WebSocket-Key, version 13).
  bool is_websocket = false;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
};

class Endpoint;

class HttpContext {
 public:
  virtual ~HttpContext() = default;

  virtual const HttpRequest& Request() const noexcept = 0;
  virtual HttpResponse& Response() noexcept = 0;
  virtual const ConnectionInfo& Connection() const noexcept = 0;

  // ---- request body ----
  // Reads up to buffer.size() bytes of the request body; 0 at its end. Throws
  // OperationCanceledError when the request was aborted, and ends the request (400, or a stream
  // reset) for a malformed body.
  virtual boost::asio::awaitable<std::size_t> ReadBodyAsync(std::span<char> buffer) = 0;
  // The request's trailers (HTTP/2, chunked HTTP/1.1), complete once the body has been read.
  virtual const HttpHeaders& RequestTrailers() const noexcept = 0;

  // ---- response ----
  // Sends the status and headers if not sent yet, then the data. A response without a
  // Content-Length is framed by the protocol (chunked on HTTP/1.1, DATA frames on HTTP/2).
  virtual boost::asio::awaitable<void> WriteBodyAsync(std::span<const char> data) = 0;
  // Sends the status and headers now.
  virtual boost::asio::awaitable<void> StartResponseAsync() = 0;
  // Ends the response, with trailers where the protocol carries them. A handler that returns
  // without completing gets its response completed by the server (an empty body when nothing was
  // written).
  virtual boost::asio::awaitable<void> CompleteAsync(const HttpHeaders* trailers = nullptr) = 0;
  virtual bool ResponseStarted() const noexcept = 0;

  // ---- ending without a response ----
  // Cuts the request short after a failure: HTTP/1.1 closes the connection; HTTP/2 resets the
  // stream (INTERNAL_ERROR).
  virtual void Abort() noexcept = 0;

  // ---- local replies ----
  // A step or handler that answers a request itself sets the reply here and has it sent by
  // SendLocalReplyAsync, the one writer of such replies. The last one set counts.
  // The status with an empty body (Content-Length: 0).
  void Reply(HttpStatus status, EarlierFields earlier_fields = EarlierFields::Keep);
  // The status with a Location field and an empty body.
  void Redirect(std::string location, HttpStatus status);
  // No response at all; the protocol decides how: HTTP/1.1 closes the connection, HTTP/2 resets
  // the stream with CANCEL and keeps the connection.
  void Refuse() noexcept;
  const LocalReply& PendingReply() const noexcept { return local_reply_; }
  bool HasLocalReply() const noexcept { return local_reply_.kind != LocalReply::Kind::None; }
  // Sends the reply set above (nothing when none is set). A response that has started already
  // can only be cut short (Abort), and so is one whose writing fails; it does not throw.
  boost::asio::awaitable<void> SendLocalReplyAsync();

  // ---- upgrades ----
  // Sends 101 with the response headers and returns the connection's raw byte stream
  // (transport/byte_transport.h). Only for requests with Request().is_upgrade; counts against the
  // server's upgraded-connection limit: past it, the request is answered with 503 and this
  // returns null.
  virtual boost::asio::awaitable<std::unique_ptr<ByteTransport>> UpgradeAsync() = 0;

  // Fires when the client went away or the request was aborted or reset.
  virtual async::CancellationToken RequestAborted() const noexcept = 0;

  // ---- routing and per-request data ----
  const Endpoint* GetEndpoint() const noexcept { return endpoint_; }
  void SetEndpoint(const Endpoint* endpoint) noexcept { endpoint_ = endpoint; }
  RouteValues& Values() noexcept { return route_values_; }
  // The endpoint's owner keeps the endpoint alive for as long as this handle exists.
  void SetEndpointOwner(std::shared_ptr<const void> owner) noexcept {
    endpoint_owner_ = std::move(owner);
  }

  // What the reverse proxy did with the request, filled in place by its route handler.
  ProxyRequestRecord& ProxyRecord() noexcept { return proxy_record_; }
  const ProxyRequestRecord& ProxyRecord() const noexcept { return proxy_record_; }

  // The items the pipeline's stages share for this request.
  RequestItems& Items() noexcept { return items_; }
  const RequestItems& Items() const noexcept { return items_; }

  // The server's own identifier of this request, made when asked: the connection's id and the
  // request's number on it (HTTP/1.1: its place on the connection, counted from 1; HTTP/2: its
  // stream id), both in upper-case hexadecimal, "2A:3". Unique within the process.
  std::string RequestIdentifier() const;

  // The request's server span while something listens to the server's instrumentation, else
  // null. The server makes it current while the pipeline's steps run; code that runs after a
  // suspension makes it current again with telemetry::ActivityScope, or parents its own spans
  // on it explicitly.
  telemetry::Activity* RequestActivity() const noexcept { return request_activity_; }
  void SetRequestActivity(telemetry::Activity* activity) noexcept { request_activity_ = activity; }

 protected:
  // Ends the request without a response, the protocol's way (see Refuse).
  virtual void DropRequest() noexcept = 0;
  // The protocol numbers its requests (see RequestIdentifier).
  void SetRequestNumber(std::uint32_t number) noexcept { request_number_ = number; }

 private:
  const Endpoint* endpoint_ = nullptr;
  std::shared_ptr<const void> endpoint_owner_;
  RouteValues route_values_;
  LocalReply local_reply_;
  ProxyRequestRecord proxy_record_;
  RequestItems items_;
  std::uint32_t request_number_ = 0;
  telemetry::Activity* request_activity_ = nullptr;
};

}  // namespace tallwick::platform::http
