/*
 * Records one client span and one duration measurement per outgoing HTTP request. Begin captures
 * the method, peer and start time. When the source has listeners, it also starts a detached client
 * span and writes its context into the request headers. End and Fail both go through Finish, which
 * completes the span and records the duration. Finish does nothing unless Begin ran since the last
 * Finish.
 */
#include "platform/telemetry/instrumentation/http_client_instrumentation.h"

#include <array>
#include <charconv>
#include <string>

#include "platform/telemetry/instrumentation/http_semantic_conventions.h"
#include "platform/telemetry/instrumentation/request_outcome.h"
#include "platform/telemetry/instrumentation/trace_context_propagation.h"
#include "platform/telemetry/meter.h"

namespace tallwick::platform::telemetry::instrumentation {

namespace {

// A function-local static, so the meter exists before client_duration's initializer below asks it
// for the histogram.
Meter& ClientMeter() {
  static Meter meter{std::string(HttpClientInstrumentation::kName)};
  return meter;
}

std::string_view Scheme(bool https) noexcept {
  return https ? "https" : "http";
}

// scheme://host[:port]/path, the query left out: it may carry secrets. Written into `url`, whose
// storage is kept from one request to the next.
void WriteFullUrl(const ClientRequestInfo& info, std::string& url) {
  url.assign(Scheme(info.https));
  url += "://";
  const bool ipv6 = info.host.find(':') != std::string_view::npos;
  if (ipv6) url += '[';
  url += info.host;
  if (ipv6) url += ']';
  if (info.port != DefaultPort(Scheme(info.https))) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, info.port);
    url += ':';
    url.append(digits, written.ptr);
  }
  url += info.path.empty() ? std::string_view("/") : info.path;
}

}  // namespace

namespace detail {
const ActivitySource client_source{std::string(HttpClientInstrumentation::kName)};
const Histogram<double>& client_duration = ClientMeter().CreateHistogram<double>(
    std::string(kClientRequestDuration), std::string(kDurationUnit),
    "Duration of HTTP client requests.",
    {kRequestDurationBuckets.begin(), kRequestDurationBuckets.end()});
}  // namespace detail

void ClientRequestTelemetry::Begin(const ClientRequestInfo& info, http::HttpHeaders& headers) {
  // Set before the listener test, so Finish still records the duration when no span is started.
  begun_ = true;
  start_ = std::chrono::steady_clock::now();
  bool known = false;
  // The normalised method views one of NormalizeMethod's static names or "_OTHER", so method_
  // stays valid after this call.
  method_ = NormalizeMethod(info.method, &known);
  host_ = info.host;
  port_ = info.port;
  https_ = info.https;
  const ActivitySource& source = detail::client_source;
  if (!source.HasListeners()) return;

  const std::array<Tag, 3> tags{{
      {attributes::kHttpRequestMethod, method_},
      {attributes::kServerAddress, info.host},
      {attributes::kServerPort, info.port},
  }};
  const Activity* parent = info.parent ? info.parent : Activity::Current();
  // The client's span lives across suspensions: it is not left current.
  span_ = source.StartDetachedActivity(SpanName(method_), ActivityKind::kClient,
                                       parent ? &parent->Context() : nullptr, tags);
  if (!span_) return;
  // Context goes into the headers even when the span is not fully recorded; only the optional tags
  // below depend on IsAllDataRequested.
  InjectTraceContext(span_->Context(), headers);
  if (!span_->IsAllDataRequested()) return;
  if (!known) span_->SetTag(attributes::kHttpRequestMethodOriginal, info.method);
  // A per-thread buffer, so its capacity is reused by the next request on the same thread.
  thread_local std::string url;
  WriteFullUrl(info, url);
  span_->SetTag(attributes::kUrlFull, url);
}

void ClientRequestTelemetry::End(int status, int protocol_version) {
  const StatusText text = FormatStatus(status);
  // Only 4xx and 5xx become an error type, as the status text: 404 gives error.type "404". The
  // text lives in this frame until Finish returns.
  Finish(status, ProtocolVersionText(protocol_version),
         status >= 400 ? text.View() : std::string_view());
}

void ClientRequestTelemetry::Fail(std::string_view error_type) {
  // Status 0 keeps the status-code tag off, and an empty error_type falls back to "_OTHER".
  Finish(0, {}, error_type.empty() ? kOtherError : error_type);
}

void ClientRequestTelemetry::Finish(int status, std::string_view protocol,
                                    std::string_view error_type) {
  // Makes Finish run once per Begin: a second End or Fail, or one without Begin, changes nothing.
  if (!begun_) return;
  begun_ = false;
  if (span_) {
    if (span_->IsAllDataRequested()) {
      if (!protocol.empty()) span_->SetTag(attributes::kNetworkProtocolVersion, protocol);
      SetResponseOutcome(*span_, status, error_type);
    }
    span_.Stop();
  }

  const Histogram<double>& duration = detail::client_duration;
  if (!duration.Enabled()) return;
  TagList<7> tags;
  tags.Add(attributes::kHttpRequestMethod, method_);
  tags.Add(attributes::kServerAddress, host_);
  tags.Add(attributes::kServerPort, port_);
  tags.Add(attributes::kUrlScheme, Scheme(https_));
  if (status > 0) tags.Add(attributes::kHttpResponseStatusCode, status);
  if (!protocol.empty()) tags.Add(attributes::kNetworkProtocolVersion, protocol);
  if (!error_type.empty()) tags.Add(attributes::kErrorType, error_type);
  duration.Record(SecondsSince(start_), tags.View());
}

}  // namespace tallwick::platform::telemetry::instrumentation
