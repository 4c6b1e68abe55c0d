#include "platform/proxy/http_forwarder.h"

#include <charconv>
#include <exception>
#include <utility>

#include "platform/core/errors.h"
#include "platform/http/client/http_client.h"
#include "platform/proxy/forwarder_http_client_factory.h"
#include "platform/proxy/forwarding_telemetry.h"
#include "platform/proxy/relay_buffer.h"
#include "platform/proxy/upgrade_tunnel.h"
#include "platform/proxy/upstream_uri.h"

namespace tallwick::platform::proxy {
namespace {

namespace client = http::client;

// Time-outs are timers; "no time-out" is one that never fires in practice.
constexpr std::chrono::milliseconds kNoTimeout = std::chrono::hours(24 * 365 * 10);
// A response whose length is known and at most this big is sent with its first body part, in
// one write; any other response head is sent at once, so streamed answers (server-sent events,
// gRPC) reach the client without waiting for the destination's next part.
constexpr std::uint64_t kCoalesceHeadUpTo = 64 * 1024;

// The client's request body, as the upstream client pulls it.
class ClientRequestBody final : public client::HttpBodySource {
 public:
  explicit ClientRequestBody(http::HttpContext& context) : context_(context) {
    if (const auto length = context.Request().content_length; length && *length >= 0) {
      length_ = static_cast<std::uint64_t>(*length);
    }
  }
  std::optional<std::uint64_t> Length() const override { return length_; }
  boost::asio::awaitable<std::size_t> ReadAsync(std::span<char> buffer) override {
    return context_.ReadBodyAsync(buffer);
  }
  // The client's trailers (gRPC clients may send some), once its body has been read.
  const http::HttpHeaders* Trailers() const override {
    const http::HttpHeaders& trailers = context_.RequestTrailers();
    if (trailers.Empty()) return nullptr;
    trailers_ = BuildUpstreamRequestTrailers(context_.Request(), trailers);
    return trailers_.Empty() ? nullptr : &trailers_;
  }

 private:
  http::HttpContext& context_;
  std::optional<std::uint64_t> length_;
  mutable http::HttpHeaders trailers_;
};

client::HttpVersionMode VersionModeOf(const ClusterConfig& cluster) {
  if (DemandsHttp2(cluster.http_request)) return client::HttpVersionMode::Http2Exact;
  if (cluster.http_request && cluster.http_request->version == "2.0") {
    return client::HttpVersionMode::Http2OrLower;
  }
  return client::HttpVersionMode::Http11;
}

std::optional<std::chrono::milliseconds> ActivityTimeoutOf(const ClusterConfig& cluster) {
  if (cluster.http_request && cluster.http_request->activity_timeout) {
    const ActivityTimeout& timeout = *cluster.http_request->activity_timeout;
    if (timeout.IsInfinite()) return std::nullopt;
    return timeout.Duration();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultActivityTimeout);
}

bool HeadCanWaitForBody(const http::HttpHeaders& relayed) {
  const std::optional<std::string_view> length = relayed.Get("content-length");
  if (!length) return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
  return error == std::errc() && end == length->data() + length->size() &&
         value <= kCoalesceHeadUpTo;
}

// Answers a request that failed before its response started, without the fields of a partial
// response; a started response can only be cut short.
boost::asio::awaitable<void> AnswerFailureAsync(http::HttpContext& context,
                                                http::HttpStatus status) {
  context.Reply(status, http::EarlierFields::Discard);
  return context.SendLocalReplyAsync();
}

// Switches both connections to the raw byte streams of the upgraded protocol and tunnels them.
boost::asio::awaitable<ForwarderError> TunnelAsync(
    http::HttpContext& context, client::HttpClientResponse& response,
    std::optional<std::chrono::milliseconds> idle_timeout) {
  std::unique_ptr<http::ByteTransport> upstream = response.DetachUpgradedStream();
  if (!context.Request().is_websocket || !upstream) {
    // A 101 to a request that did not go out as an upgrade cannot be passed on.
    if (upstream) upstream->Close();
    co_await AnswerFailureAsync(context, http::HttpStatus::BadGateway);
    co_return ForwarderError::UpgradeTunnel;
  }
  std::unique_ptr<http::ByteTransport> downstream;
  try {
    downstream = co_await context.UpgradeAsync();
  } catch (const std::exception&) {
    upstream->Close();
    context.Abort();
    co_return ForwarderError::UpgradeTunnel;
  }
  if (!downstream) {  // refused (past the server's upgraded-connection limit) and answered
    upstream->Close();
    co_return ForwarderError::UpgradeTunnel;
  }
  const bool clean = co_await RunUpgradeTunnelAsync(*downstream, *upstream, idle_timeout);
  co_return clean ? ForwarderError::None : ForwarderError::UpgradeTunnel;
}

}  // namespace

ForwarderError ClassifyRequestFailure(const std::exception_ptr& failure,
                                      bool client_gone) noexcept {
  if (client_gone) return ForwarderError::RequestCanceled;
  try {
    std::rethrow_exception(failure);
  } catch (const TimeoutError&) {
    return ForwarderError::RequestTimedOut;
  } catch (const OperationCanceledError&) {
    return ForwarderError::RequestCanceled;
  } catch (...) {
    return ForwarderError::Request;
  }
}

HttpForwarder::HttpForwarder(logging::Logger logger, ForwardedHeaderOptions header_options)
    : logger_(std::move(logger)), header_options_(header_options) {}

boost::asio::awaitable<ForwarderError> HttpForwarder::ForwardAsync(
    http::HttpContext& context, const ClusterState& cluster,
    const DestinationState& destination) const {
  const http::HttpRequest& request = context.Request();
  const async::CancellationToken aborted = context.RequestAborted();

  client::HttpClient http(cluster.ClientHandler());
  const std::optional<std::chrono::milliseconds> activity = ActivityTimeoutOf(cluster.Config());
  http.SetTimeout(activity.value_or(kNoTimeout));
  http.SetActivityTimeout(activity);

  client::HttpClientRequest upstream;
  upstream.method = request.method;
  if (destination.Target()) {
    upstream.target = *destination.Target();
    if (request.raw_target == "*") {
      // "OPTIONS *" asks about the server as a whole: it stays in asterisk form, whatever path the
      // destination's address has.
      upstream.target->path_and_query.assign(1, '*');
    } else {
      AppendOriginForm(upstream.target->path_and_query, request.raw_target);
    }
  } else {
    upstream.uri = UpstreamUri(destination.Config().address, request.raw_target);
  }
  upstream.version = VersionModeOf(cluster.Config());
  BuildUpstreamRequestHeaders(request, context.Connection(), header_options_, upstream.headers);
  if (request.has_body) upstream.body = std::make_unique<ClientRequestBody>(context);
  telemetry::ActivityHandle span;
  if (ForwardingTelemetryEnabled()) [[unlikely]]
    span = StartForwardingActivity(context, destination);
  // The upstream request's span (if the client's instrumentation is listened to) is a child of
  // this request's: explicitly, since other requests' work runs on this thread meanwhile.
  upstream.parent_activity = span ? span.Get() : context.RequestActivity();

  std::optional<client::HttpClientResponse> response;
  ForwarderError failure = ForwarderError::None;
  try {
    client::HttpClientResponse answer = co_await http.SendAsync(std::move(upstream), aborted);
    response.emplace(std::move(answer));
  } catch (const std::exception& error) {
    failure = ClassifyRequestFailure(std::current_exception(), aborted.IsCancellationRequested());
    if (failure == ForwarderError::Request) {
      logger_.LogInformation(
          "The request to destination {DestinationId} ({Address}) failed: {Error}",
          destination.DestinationId(), destination.Config().address, std::string(error.what()));
    }
  }
  if (failure != ForwarderError::None) EndForwardingActivity(span, failure);
  switch (failure) {
    case ForwarderError::None:
      break;
    case ForwarderError::RequestTimedOut:
      logger_.LogInformation("The request to destination {DestinationId} ({Address}) timed out.",
                             destination.DestinationId(), destination.Config().address);
      co_await AnswerFailureAsync(context, http::HttpStatus::GatewayTimeout);
      co_return failure;
    case ForwarderError::RequestCanceled:
      context.Abort();
      co_return failure;
    default:
      co_await AnswerFailureAsync(context, http::HttpStatus::BadGateway);
      co_return failure;
  }

  const ForwarderError result =
      co_await RelayResponseAsync(context, *response, destination, activity);
  // The request body source reads from the client's request: the client must have let go of it
  // before this request ends.
  try {
    co_await response->StopRequestBodyAsync();
  } catch (const std::exception&) {
    context.Abort();
  }
  EndForwardingActivity(span, result);
  co_return result;
}

boost::asio::awaitable<ForwarderError> HttpForwarder::RelayResponseAsync(
    http::HttpContext& context, http::client::HttpClientResponse& upstream,
    const DestinationState& destination, std::optional<std::chrono::milliseconds> activity) const {
  const async::CancellationToken aborted = context.RequestAborted();
  client::HttpClientResponse* const response = &upstream;
  http::HttpResponse& out = context.Response();
  out.status = response->StatusCode();
  // The destination's fields become the client's, filtered where they are.
  out.headers = response->TakeHeaders();
  FilterUpstreamResponseHeaders(out.status, out.headers);

  if (out.status == 101) {
    co_return co_await TunnelAsync(context, *response, activity);
  }

  RelayBuffer buffer;
  try {
    if (!HeadCanWaitForBody(out.headers)) co_await context.StartResponseAsync();
    for (;;) {
      const std::size_t n = co_await response->ReadBodyAsync(buffer.Span());
      if (n == 0) break;
      co_await context.WriteBodyAsync(std::span<const char>(buffer.Data(), n));
    }
    if (response->Trailers().Empty()) {
      co_await context.CompleteAsync();
    } else {
      http::HttpHeaders trailers;
      CopyUpstreamTrailers(response->Trailers(), trailers);
      co_await context.CompleteAsync(&trailers);
    }
  } catch (const std::exception& error) {
    const bool client_gone = aborted.IsCancellationRequested();
    if (!client_gone) {
      logger_.LogInformation(
          "The response of destination {DestinationId} ({Address}) was cut short: {Error}",
          destination.DestinationId(), destination.Config().address, std::string(error.what()));
    }
    context.Abort();
    co_return client_gone ? ForwarderError::ResponseBodyCanceled : ForwarderError::ResponseBody;
  }
  co_return ForwarderError::None;
}

}  // namespace tallwick::platform::proxy
