#pragma once

// The errors of the HTTP client that callers tell apart: a failed exchange (with its kind, so a
// proxy can choose its answer) and a time-out (beside cancellation through the request's token,
// never a kind of it).

#include <string>

#include "platform/core/errors.h"

namespace tallwick::platform::http::client {

enum class HttpRequestErrorKind {
  NameResolutionFailed,  // the host name did not resolve
  ConnectionRefused,     // no server listens at the address
  ConnectFailed,         // any other failure to connect (unreachable network, ...)
  TlsHandshakeFailed,    // the TLS handshake failed
  CertificateRejected,   // the server's certificate was refused by the check
  ConnectionReset,       // the connection was reset or closed before the response ended
  MalformedResponse,     // the server's answer is not valid HTTP/1.1 or HTTP/2
  ProtocolNotSupported,  // the server did not agree to the HTTP version the request demands
  UnsuccessfulStatus,    // the server answered, with a status outside 200-299 (see below)
};

// A request failed before or while its response was received.
class HttpRequestError : public Error {
 public:
  HttpRequestError(HttpRequestErrorKind kind, const std::string& message,
                   bool not_processed = false)
      : Error(message), kind_(kind), not_processed_(not_processed) {}
  HttpRequestErrorKind Kind() const noexcept { return kind_; }
  // The server did not process the request (an HTTP/2 stream refused or above the last stream
  // a GOAWAY accepted): it may safely be sent again.
  bool NotProcessed() const noexcept { return not_processed_; }

 private:
  HttpRequestErrorKind kind_;
  bool not_processed_;
};

// Throws HttpRequestError (UnsuccessfulStatus) unless `status` is in 200-299: "Response status
// code does not indicate success: 404 (Not Found)." (`reason` as the server sent it).
void EnsureSuccessStatusCode(int status, const std::string& reason);

// A request or body-read time-out passed. Cancellation through the request's token raises
// OperationCanceledError instead.
class HttpTimeoutError : public TimeoutError {
 public:
  HttpTimeoutError() : TimeoutError("The HTTP request timed out.") {}
  using TimeoutError::TimeoutError;
};

}  // namespace tallwick::platform::http::client
