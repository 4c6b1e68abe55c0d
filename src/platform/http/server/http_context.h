#pragma once

// The server's view of one request/response exchange, the same for HTTP/1.1 and HTTP/2. A
// handler reads the request (headers, then the body as a stream), sets the response status and
// headers, and writes the body as a stream; every operation is a coroutine on the connection's
// own I/O thread, and writes apply back-pressure (they complete when the data was handed to the
// transport within its flow-control limits).

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>

#include "platform/async/cancellation.h"
#include "platform/http/common/http_headers.h"
#include "platform/http/server/connection_info.h"

namespace tallwick::platform::http {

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

// A raw byte stream left after a successful upgrade (101 Switching Protocols).
class UpgradedStream {
 public:
  virtual ~UpgradedStream() = default;
  // 0 when the peer closed its side.
  virtual boost::asio::awaitable<std::size_t> ReadSomeAsync(std::span<char> buffer) = 0;
  virtual boost::asio::awaitable<void> WriteAsync(std::span<const char> data) = 0;
  // Half-closes the sending side (after the last write).
  virtual boost::asio::awaitable<void> ShutdownSendAsync() = 0;
  // Closes the connection at once.
  virtual void Close() noexcept = 0;
};

class Endpoint;

// Values captured by a route template ("token" of "/.well-known/acme-challenge/{token}").
using RouteValues = std::map<std::string, std::string, std::less<>>;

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
  // HTTP/1.1: closes the connection; HTTP/2: resets the stream (INTERNAL_ERROR).
  virtual void Abort() noexcept = 0;
  // True for HTTP/2 requests.
  virtual bool SupportsStreamReset() const noexcept = 0;
  // Resets the request's HTTP/2 stream with the given error code; the connection stays usable.
  virtual void ResetStream(std::uint32_t error_code) noexcept = 0;

  // ---- upgrades ----
  // Sends 101 with the response headers and returns the connection's raw stream. Only for
  // requests with Request().is_upgrade; counts against the server's upgraded-connection limit:
  // past it, the request is answered with 503 and this returns null.
  virtual boost::asio::awaitable<std::unique_ptr<UpgradedStream>> UpgradeAsync() = 0;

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

  // Per-request data of the pipeline's stages, one object per type.
  template <class T>
  T* GetFeature() const noexcept {
    return static_cast<T*>(FindFeature(std::type_index(typeid(T))));
  }
  template <class T>
  void SetFeature(std::shared_ptr<T> feature) {
    StoreFeature(std::type_index(typeid(T)), std::move(feature));
  }

 private:
  const Endpoint* endpoint_ = nullptr;
  std::shared_ptr<const void> endpoint_owner_;
  RouteValues route_values_;

  void* FindFeature(std::type_index type) const noexcept {
    for (const auto& [key, value] : inline_features_) {
      if (key == type) return value.get();
    }
    const auto it = more_features_.find(type);
    return it == more_features_.end() ? nullptr : it->second.get();
  }
  void StoreFeature(std::type_index type, std::shared_ptr<void> feature) {
    for (auto& [key, value] : inline_features_) {
      if (key == type || !value) {
        key = type;
        value = std::move(feature);
        return;
      }
    }
    more_features_[type] = std::move(feature);
  }

  // The first few features live in place, so a request's stages set theirs without allocating.
  std::array<std::pair<std::type_index, std::shared_ptr<void>>, 4> inline_features_{
      {{typeid(void), nullptr},
       {typeid(void), nullptr},
       {typeid(void), nullptr},
       {typeid(void), nullptr}}};
  std::map<std::type_index, std::shared_ptr<void>> more_features_;
};

}  // namespace tallwick::platform::http
