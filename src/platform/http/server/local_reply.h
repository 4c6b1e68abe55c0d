#pragma once

// A reply the server or its application makes itself instead of passing a request on: a status
// with an empty body, a redirect, or a refusal (no response at all). Set on the request's context
// (HttpContext::Reply, Redirect, Refuse) and sent by its one writer, SendLocalReplyAsync.

#include <cstdint>
#include <string>

namespace tallwick::platform::http {

// The status codes the server and its applications answer with themselves. A real status only:
// "no reply" and "refused" are kinds of LocalReply, never status values.
enum class HttpStatus : std::uint16_t {
  MovedPermanently = 301,
  NotFound = 404,
  MisdirectedRequest = 421,
  UpgradeRequired = 426,
  InternalServerError = 500,
  BadGateway = 502,
  ServiceUnavailable = 503,
  GatewayTimeout = 504,
};

constexpr int StatusCode(HttpStatus status) noexcept {
  return static_cast<int>(status);
}

// What becomes of the response's fields set before the local reply.
enum class EarlierFields : std::uint8_t {
  Keep,     // fields the pipeline's steps added go out with the reply
  Discard,  // a failed handler's partial response: its fields go
};

struct LocalReply {
  enum class Kind : std::uint8_t {
    None,      // the request goes on
    Status,    // `status` with an empty body
    Redirect,  // `status` with `location` and an empty body
    Refusal,   // no response: HTTP/1.1 closes the connection, HTTP/2 resets the stream (CANCEL)
  };

  Kind kind = Kind::None;
  HttpStatus status = HttpStatus::InternalServerError;  // for Status and Redirect
  EarlierFields earlier_fields = EarlierFields::Keep;
  std::string location;  // for Redirect
};

}  // namespace tallwick::platform::http
