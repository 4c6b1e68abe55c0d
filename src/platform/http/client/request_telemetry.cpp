/*
 * Connects client requests to the HTTP client instrumentation. BeginRequestTelemetry hands it the
 * method, target and parent activity along with the request's headers, into which it writes the
 * trace context. ErrorTypeOf maps a stored failure to a short error.type label.
 */
#include "platform/http/client/request_telemetry.h"

#include "platform/core/errors.h"

namespace tallwick::platform::http::client {

namespace {

// Gives each kind its error.type label; the fallback after the switch only covers a value outside
// the enumerators, such as one cast from an integer.
std::string_view KindName(HttpRequestErrorKind kind) noexcept {
  switch (kind) {
    case HttpRequestErrorKind::NameResolutionFailed:
      return "name_resolution_error";
    case HttpRequestErrorKind::ConnectionRefused:
      return "connection_refused";
    case HttpRequestErrorKind::ConnectFailed:
      return "connection_error";
    case HttpRequestErrorKind::TlsHandshakeFailed:
      return "secure_connection_error";
    case HttpRequestErrorKind::CertificateRejected:
      return "certificate_rejected";
    case HttpRequestErrorKind::ConnectionReset:
      return "response_ended";
    case HttpRequestErrorKind::MalformedResponse:
      return "invalid_response";
    case HttpRequestErrorKind::ProtocolNotSupported:
      return "version_negotiation_error";
    case HttpRequestErrorKind::UnsuccessfulStatus:
      return "unsuccessful_status";
  }
  return "_OTHER";
}

}  // namespace

void BeginRequestTelemetry(telemetry::instrumentation::ClientRequestTelemetry& telemetry,
                           HttpClientRequest& request, const UpstreamTarget& target) {
  const std::string_view path_and_query = target.path_and_query;
  telemetry.Begin(
      {
          .method = request.method,
          .https = target.https,
          .host = target.host,
          .port = target.port,
          .path = path_and_query.substr(0, path_and_query.find('?')),
          .parent = request.parent_activity,
      },
      request.headers);
}

std::string_view ErrorTypeOf(const std::exception_ptr& failure) noexcept {
  try {
    // Rethrowing recovers the failure's dynamic type; HttpTimeoutError, being a TimeoutError,
    // lands in the second handler as "timeout".
    std::rethrow_exception(failure);
  } catch (const HttpRequestError& error) {
    return KindName(error.Kind());
  } catch (const TimeoutError&) {
    return "timeout";
  } catch (const OperationCanceledError&) {
    return "canceled";
  } catch (...) {
    return "_OTHER";
  }
}

}  // namespace tallwick::platform::http::client
