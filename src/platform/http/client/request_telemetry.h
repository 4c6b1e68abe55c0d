#pragma once

// The client's side of the HTTP client instrumentation: what an outgoing request tells it and
// what a failure is called (error.type).

#include <exception>
#include <string_view>

#include "platform/http/client/http_client.h"
#include "platform/telemetry/instrumentation/http_client_instrumentation.h"

namespace tallwick::platform::http::client {

inline bool RequestTelemetryEnabled() noexcept {
  return telemetry::instrumentation::HttpClientInstrumentation::Enabled();
}

// Starts the request's span and clock and writes its trace context into the request's fields.
void BeginRequestTelemetry(telemetry::instrumentation::ClientRequestTelemetry& telemetry,
                           HttpClientRequest& request, const UpstreamTarget& target);

// error.type of a failed request: the kind of an HttpRequestError ("connection_refused", ...),
// "timeout", "canceled", else "_OTHER".
std::string_view ErrorTypeOf(const std::exception_ptr& failure) noexcept;

}  // namespace tallwick::platform::http::client
