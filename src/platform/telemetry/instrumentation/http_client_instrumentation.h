#pragma once

// The HTTP client's instrumentation: one client span per outgoing request (source
// "Tallwick.Platform.Http.Client"), whose context the request carries on in traceparent and
// tracestate, and the request-duration histogram (meter of the same name), after the
// OpenTelemetry HTTP conventions. The client calls it through ClientRequestTelemetry.
//
// While nobody listens to either, a request costs the relaxed loads of Enabled() and nothing else:
// no span and no field is added to the request.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/http/common/http_headers.h"
#include "platform/telemetry/activity.h"
#include "platform/telemetry/activity_source.h"
#include "platform/telemetry/instrument.h"

namespace tallwick::platform::telemetry::instrumentation {

// What the client tells about a request, as views valid for the call.
struct ClientRequestInfo {
  std::string_view method{};
  bool https = false;
  std::string_view host{};  // the peer's host name or address
  std::int64_t port = 0;
  std::string_view path{};  // the path as sent, without the query
  // The span the request belongs to; null: the thread's current activity.
  const Activity* parent = nullptr;
};

namespace detail {
extern const ActivitySource client_source;
extern const Histogram<double>& client_duration;
}  // namespace detail

class HttpClientInstrumentation {
 public:
  static constexpr std::string_view kName = "Tallwick.Platform.Http.Client";

  static bool Enabled() noexcept {
    return detail::client_source.HasListeners() | detail::client_duration.Enabled();
  }
  static const ActivitySource& Source() noexcept { return detail::client_source; }
  static const Histogram<double>& RequestDuration() noexcept { return detail::client_duration; }
};

// The instrumentation's state for one outgoing request, kept in the client's frame.
class ClientRequestTelemetry {
 public:
  // Starts the span (child of `info.parent`, else of the current activity) and the clock, and
  // writes the span's context into `headers` (replacing a traceparent and tracestate already
  // there). The span is not left current.
  void Begin(const ClientRequestInfo& info, http::HttpHeaders& headers);

  Activity* Span() const noexcept { return span_.Get(); }

  // The response head arrived: `protocol_version` as the client reports it (11, 20).
  void End(int status, int protocol_version);
  // The request failed before a response head; `error_type` names the failure.
  void Fail(std::string_view error_type);

 private:
  void Finish(int status, std::string_view protocol, std::string_view error_type);

  ActivityHandle span_;
  std::chrono::steady_clock::time_point start_{};
  std::string_view method_{};
  std::string_view host_{};
  std::int64_t port_ = 0;
  bool https_ = false;
  bool begun_ = false;
};

}  // namespace tallwick::platform::telemetry::instrumentation
