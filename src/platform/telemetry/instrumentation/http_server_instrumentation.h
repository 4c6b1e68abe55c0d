#pragma once

// The HTTP server's instrumentation: one server span per request (source
// "Tallwick.Platform.Http.Server") and the request-duration histogram (meter of the same name),
// after the OpenTelemetry HTTP conventions. The server calls it through ServerRequestTelemetry;
// a tracer provider subscribes to the source by name and may set a filter, a meter provider
// subscribes to the meter.
//
// While nobody listens to either, a request costs the relaxed loads of Enabled() and nothing else.

#include <chrono>
#include <functional>
#include <string_view>

#include "platform/http/common/http_headers.h"
#include "platform/telemetry/activity.h"
#include "platform/telemetry/activity_source.h"
#include "platform/telemetry/instrument.h"

namespace tallwick::platform::telemetry::instrumentation {

// What the server tells about a request, as views into it valid for the call.
struct ServerRequestInfo {
  std::string_view method{};
  std::string_view scheme{};            // "http", "https"
  std::string_view authority{};         // Host or :authority, port included when sent
  std::string_view path{};              // the path as sent, without the query
  std::string_view protocol_version{};  // "1.0", "1.1", "2"
  std::string_view client_address{};
  const http::HttpHeaders* headers = nullptr;  // traceparent, tracestate, User-Agent
};

// Whether a request gets a span: true records it. Runs on the request's thread.
using ServerRequestFilter = std::function<bool(const ServerRequestInfo&)>;

namespace detail {
extern const ActivitySource server_source;
extern const Histogram<double>& server_duration;
}  // namespace detail

class HttpServerInstrumentation {
 public:
  static constexpr std::string_view kName = "Tallwick.Platform.Http.Server";

  // Whether a span source or histogram listener exists: the server's one test per request.
  static bool Enabled() noexcept {
    return detail::server_source.HasListeners() | detail::server_duration.Enabled();
  }
  static const ActivitySource& Source() noexcept { return detail::server_source; }
  static const Histogram<double>& RequestDuration() noexcept { return detail::server_duration; }

  // Replaces the filter of span recording (the histogram records every request); an empty
  // function records every request. Set by whoever builds the tracer provider.
  static void SetFilter(ServerRequestFilter filter);
};

// The instrumentation's state for one request, kept in the server's frame for the request.
class ServerRequestTelemetry {
 public:
  // Starts the span (parent from the request's traceparent when valid, else a new trace; never
  // the thread's current activity) unless the filter refuses the request, and the clock. The span
  // is not left current: the server makes it current where the request's code runs.
  void Begin(const ServerRequestInfo& info);

  // The request's span, or null (nobody listens, filtered, not sampled).
  Activity* Span() const noexcept { return span_.Get(); }

  // Ends the request: names the span after its route (a template; empty when no route matched),
  // sets the status code, marks a 5xx (or an error type given for a failure, such as an
  // exception that escaped) as an error, stops the span and records the duration.
  void End(int status, std::string_view route, std::string_view error_type = {});

 private:
  ActivityHandle span_;
  std::chrono::steady_clock::time_point start_{};
  std::string_view method_{};
  std::string_view scheme_{};
  std::string_view protocol_version_{};
  bool begun_ = false;
};

}  // namespace tallwick::platform::telemetry::instrumentation
