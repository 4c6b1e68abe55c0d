/*
 * Records one server span and one duration measurement per incoming HTTP request. Begin captures
 * the method, scheme, protocol and start time. It starts a detached server span only when the
 * source has listeners and the optional filter accepts the request, taking the parent from the
 * request headers. End completes the span, naming it after the route, and records the duration.
 * End does nothing unless Begin ran since the last End.
 */
#include "platform/telemetry/instrumentation/http_server_instrumentation.h"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "platform/concurrency/snapshot_cell.h"
#include "platform/telemetry/instrumentation/http_semantic_conventions.h"
#include "platform/telemetry/instrumentation/request_outcome.h"
#include "platform/telemetry/instrumentation/trace_context_propagation.h"
#include "platform/telemetry/meter.h"

namespace tallwick::platform::telemetry::instrumentation {

namespace {

// A function-local static, so the meter exists before server_duration's initializer below uses it.
Meter& ServerMeter() {
  static Meter meter{std::string(HttpServerInstrumentation::kName)};
  return meter;
}

concurrency::SnapshotCell<const ServerRequestFilter>& FilterCell() {
  // Null means no filter, and Begin then starts a span for every request.
  static concurrency::SnapshotCell<const ServerRequestFilter> cell{nullptr};
  return cell;
}

}  // namespace

namespace detail {
const ActivitySource server_source{std::string(HttpServerInstrumentation::kName)};
const Histogram<double>& server_duration = ServerMeter().CreateHistogram<double>(
    std::string(kServerRequestDuration), std::string(kDurationUnit),
    "Duration of HTTP server requests.",
    {kRequestDurationBuckets.begin(), kRequestDurationBuckets.end()});
}  // namespace detail

void HttpServerInstrumentation::SetFilter(ServerRequestFilter filter) {
  // An empty function is stored as null, so Begin skips the call entirely.
  FilterCell().Store(filter ? std::make_shared<const ServerRequestFilter>(std::move(filter))
                            : nullptr);
}

void ServerRequestTelemetry::Begin(const ServerRequestInfo& info) {
  // Set before the listener and filter tests, so filtered requests and those with no span listener
  // still get their duration recorded.
  begun_ = true;
  start_ = std::chrono::steady_clock::now();
  bool known = false;
  method_ = NormalizeMethod(info.method, &known);
  scheme_ = info.scheme;
  protocol_version_ = info.protocol_version;
  const ActivitySource& source = detail::server_source;
  if (!source.HasListeners()) return;
  // The filter is consulted only when a span could be started; a refusal skips the span, not the
  // histogram.
  if (const auto filter = FilterCell().Read(); filter && !(*filter)(info)) return;

  std::optional<ActivityContext> parent;
  if (info.headers) parent = ExtractTraceContext(*info.headers);
  // With no port in the authority the scheme's default applies: "example.com" over https gives
  // port 443.
  const HostAndPort server = SplitAuthority(info.authority, DefaultPort(info.scheme));
  const std::array<Tag, 5> tags{{
      {attributes::kHttpRequestMethod, method_},
      {attributes::kUrlScheme, info.scheme},
      {attributes::kUrlPath, info.path},
      {attributes::kServerAddress, server.host},
      {attributes::kServerPort, server.port},
  }};
  // The server decides where the span is current.
  span_ = source.StartDetachedActivity(SpanName(method_), ActivityKind::kServer,
                                       parent ? &*parent : nullptr, tags);
  if (!span_ || !span_->IsAllDataRequested()) return;
  if (!known) span_->SetTag(attributes::kHttpRequestMethodOriginal, info.method);
  if (!info.protocol_version.empty())
    span_->SetTag(attributes::kNetworkProtocolVersion, info.protocol_version);
  if (!info.client_address.empty()) span_->SetTag(attributes::kClientAddress, info.client_address);
  if (info.headers) {
    if (const auto agent = info.headers->Get("user-agent"))
      span_->SetTag(attributes::kUserAgentOriginal, *agent);
  }
}

void ServerRequestTelemetry::End(int status, std::string_view route, std::string_view error_type) {
  if (!begun_) return;
  begun_ = false;
  const StatusText status_text = FormatStatus(status);
  // Only a 5xx becomes an error by status, as its text: 503 gives error.type "503", while a 4xx
  // does not. status_text lives until the duration is recorded.
  if (error_type.empty() && status >= 500) error_type = status_text.View();

  if (span_) {
    if (span_->IsAllDataRequested()) {
      if (!route.empty()) {
        // With route "/users/{id}" a GET span becomes "GET /users/{id}"; without a route it keeps
        // the name from Begin.
        span_->SetOperationName(SpanName(method_, route));
        span_->SetTag(attributes::kHttpRoute, route);
      }
      SetResponseOutcome(*span_, status, error_type);
    }
    span_.Stop();
  }

  const Histogram<double>& duration = detail::server_duration;
  if (!duration.Enabled()) return;
  // Six slots: three tags always, plus status, route and error type when present.
  TagList<6> tags;
  tags.Add(attributes::kHttpRequestMethod, method_);
  tags.Add(attributes::kUrlScheme, scheme_);
  tags.Add(attributes::kNetworkProtocolVersion, protocol_version_);
  if (status > 0) tags.Add(attributes::kHttpResponseStatusCode, status);
  if (!route.empty()) tags.Add(attributes::kHttpRoute, route);
  if (!error_type.empty()) tags.Add(attributes::kErrorType, error_type);
  duration.Record(SecondsSince(start_), tags.View());
}

}  // namespace tallwick::platform::telemetry::instrumentation
