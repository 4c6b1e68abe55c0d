#pragma once

// Turns the fields of an HTTP/2 request header block into an HttpRequest and decides whether the
// request is acceptable (RFC 9113, 8.3). nghttp2 has already enforced the HTTP/2 rules on the
// block (pseudo-header presence, order and uniqueness, connection-specific fields, field syntax,
// content-length syntax); the checks here are the ones it leaves to the server.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/common/http_headers.h"
#include "platform/http/server/http_context.h"

namespace tallwick::platform::http::http2 {

enum class RequestHeadVerdict {
  kAccepted,         // a request for the application
  kMalformed,        // a stream error of type PROTOCOL_ERROR
  kHeadersTooLarge,  // answered with 431
  kNotImplemented,   // CONNECT, which this server does not proxy: answered with 501
};

class RequestHeadBuilder {
 public:
  // `max_header_list_bytes` counts each field as name + value + 32 bytes (RFC 9113, 6.5.2).
  explicit RequestHeadBuilder(std::size_t max_header_list_bytes) noexcept
      : limit_(max_header_list_bytes) {}

  // Adds one field. Past the limit the fields are no longer kept (the request will get 431).
  // Returns false when the block has grown so far past the limit that the peer is abusive and the
  // connection should end.
  bool AddField(std::string_view name, std::string_view value);

  // Fills `request` from the fields added. Only a kAccepted verdict leaves a usable request. The
  // request's scheme is the connection's ("https" over TLS, else "http"): :scheme need only be a
  // valid scheme, and what a client writes there says nothing about the connection.
  RequestHeadVerdict Finish(HttpRequest& request, bool connection_is_tls);

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  bool too_large_ = false;
  std::string method_;
  std::string scheme_;
  std::string authority_;
  std::string path_;
  bool has_authority_ = false;
  HttpHeaders headers_;
};

}  // namespace tallwick::platform::http::http2
