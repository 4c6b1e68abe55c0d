/*
 * Feeds one request to the server instrumentation. The constructor opens the span from the method,
 * target, version, client address and headers and lends it to the context. Invoke runs the
 * handler's synchronous start under it, and End reports status, matched route and error type. The
 * context's pointer to the span is cleared in End and again in the destructor.
 */
#include "platform/http/server/request_telemetry.h"

#include <string_view>

#include "platform/http/server/routing/endpoint.h"
#include "platform/telemetry/activity.h"
#include "platform/telemetry/instrumentation/http_semantic_conventions.h"

namespace tallwick::platform::http {

namespace {

std::string_view ProtocolVersion(HttpVersion version) noexcept {
  switch (version) {
    case HttpVersion::Http10:
      return "1.0";
    case HttpVersion::Http11:
      return "1.1";
    case HttpVersion::Http2:
      return "2";
  }
  return {};
}

// The path as sent: the origin form's part before the query, else the decoded path.
std::string_view PathAsSent(const HttpRequest& request) noexcept {
  std::string_view target = request.raw_target;
  // A target not starting with '/' falls back to the decoded path. '/a/b?x=1' gives '/a/b'.
  if (!target.starts_with('/')) return request.path;
  return target.substr(0, target.find('?'));
}

}  // namespace

RequestTelemetry::RequestTelemetry(HttpContext& context) : context_(context) {
  const HttpRequest& request = context.Request();
  state_.Begin({
      .method = request.method,
      .scheme = request.scheme,
      .authority = request.authority,
      .path = PathAsSent(request),
      .protocol_version = ProtocolVersion(request.version),
      .client_address = context.Connection().remote_address,
      .headers = &request.headers,
  });
  context_.SetRequestActivity(state_.Span());
}

RequestTelemetry::~RequestTelemetry() {
  context_.SetRequestActivity(nullptr);
}

boost::asio::awaitable<void> RequestTelemetry::Invoke(RequestHandler& application) {
  const telemetry::ActivityScope scope(state_.Span());
  // The scope lasts only for this call: what InvokeAsync does before returning its awaitable runs
  // with the span current, and the awaitable itself runs after the scope is gone.
  return application.InvokeAsync(context_);
}

void RequestTelemetry::End(const std::exception_ptr& failure) {
  // The span may go with End: the context must not point at it any more.
  context_.SetRequestActivity(nullptr);
  const Endpoint* endpoint = context_.GetEndpoint();
  const std::string_view route = endpoint ? std::string_view(endpoint->Route().Text()) : "";
  // A refused request got no response at all.
  const bool refused = context_.PendingReply().kind == LocalReply::Kind::Refusal;
  // A refused request reports status 0. A failure gets the generic error type only when the status
  // is below 500, and 0 counts as below.
  const int status = refused ? 0 : context_.Response().status;
  std::string_view error_type;
  if (failure && status < 500) error_type = telemetry::instrumentation::kOtherError;
  state_.End(status, route, error_type);
}

}  // namespace tallwick::platform::http
