#include "worker/observability/access_log_middleware.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "models/access_log_models.h"
#include "platform/core/text.h"
#include "platform/core/utf8.h"
#include "platform/logging/value_formatter.h"
#include "platform/telemetry/activity.h"
#include "worker/host/worker_options.h"
#include "worker/host/worker_telemetry.h"
#include "worker/observability/access_log_channel.h"
#include "worker/observability/query_string_redactor.h"
#include "worker/state/runtime_state.h"

// The detail line shows the entry's text form, written straight into the record's text.
template <>
struct tallwick::platform::logging::LogValueFormatter<tallwick::models::AccessLogEntry> {
  static LogValueKind Format(const models::AccessLogEntry& entry, std::string_view,
                             std::string& out) {
    entry.AppendTo(out);
    return LogValueKind::String;
  }
};

namespace tallwick::worker::observability {
namespace {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

// Appends one more value of a field to the values joined by "," in `out`.
void AppendJoined(std::string& out, bool& found, std::string_view value) {
  if (found) out.push_back(',');
  out.append(value);
  found = true;
}

// Appends the values of every field named `name` (any case) to `out`, joined by ","; false when
// there is none.
bool AppendJoinedValues(const http::HttpHeaders& headers, std::string_view name, std::string& out) {
  bool found = false;
  for (const auto& [field, value] : headers) {
    if (platform::EqualsIgnoreCase(field, name)) AppendJoined(out, found, value);
  }
  return found;
}

// The request fields the entry shows, each one's values joined by ",", gathered in one pass.
struct LoggedFields {
  std::string correlation_id;
  std::string user_agent;
  std::string referer;
  bool has_correlation_id = false;
  bool has_user_agent = false;
  bool has_referer = false;
};

LoggedFields GatherLoggedFields(const http::HttpHeaders& headers) {
  static constexpr std::string_view kCorrelationId = "X-Correlation-Id";
  static constexpr std::string_view kUserAgent = "User-Agent";
  static constexpr std::string_view kReferer = "Referer";
  LoggedFields fields;
  for (const auto& [name, value] : headers) {
    // The three names differ in length, so most fields are passed over by their length alone.
    switch (name.size()) {
      case kCorrelationId.size():
        if (platform::EqualsIgnoreCase(name, kCorrelationId)) {
          AppendJoined(fields.correlation_id, fields.has_correlation_id, value);
        }
        break;
      case kUserAgent.size():
        if (platform::EqualsIgnoreCase(name, kUserAgent)) {
          AppendJoined(fields.user_agent, fields.has_user_agent, value);
        }
        break;
      case kReferer.size():
        if (platform::EqualsIgnoreCase(name, kReferer)) {
          AppendJoined(fields.referer, fields.has_referer, value);
        }
        break;
      default:
        break;
    }
  }
  return fields;
}

// The correlation id from the request's own field (its joined values, when there is one), else
// from the request's span or the server's identifier of the request.
std::string CorrelationIdFrom(std::string field, bool has_field, const http::HttpContext& context) {
  if (has_field && !platform::IsBlank(field)) return field;
  // The request's server span: this runs in the middleware's coroutine, where the thread's
  // current activity is not the request's (it is current only while the steps run).
  const platform::telemetry::Activity* span = context.RequestActivity();
  if (!span) span = platform::telemetry::Activity::Current();
  if (span) return span->TraceId().ToHexString();
  return context.RequestIdentifier();
}

// Cuts `text` to what Clamp keeps.
void ClampInPlace(std::string& text) {
  const std::size_t kept = AccessLogMiddleware::Clamp(text).size();
  if (kept != text.size()) text.resize(kept);
}

// The last routing id text seen in one field and what it parsed to. A field shows the same few
// texts request after request (the route's metadata, the cluster's destinations), so comparing
// with the last one is cheaper than parsing again.
struct ParsedIdentifier {
  std::array<char, 32> text{};
  std::optional<platform::Guid> value;
  bool filled = false;
};

// Exactly 32 hexadecimal digits (either case), nothing else.
std::optional<platform::Guid> ParseHexIdentifier(std::optional<std::string_view> text,
                                                 ParsedIdentifier& last) noexcept {
  if (!text) return std::nullopt;
  if (text->size() != last.text.size()) return platform::Guid::TryParseN(*text);
  if (last.filled && std::memcmp(last.text.data(), text->data(), last.text.size()) == 0) {
    return last.value;
  }
  last.value = platform::Guid::TryParseN(*text);
  std::memcpy(last.text.data(), text->data(), last.text.size());
  last.filled = true;
  return last.value;
}

// A Content-Length value: decimal digits only.
std::optional<std::int64_t> ParseLength(std::optional<std::string_view> text) noexcept {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < 0) return std::nullopt;
  return value;
}

// The site tag: 32 lower-case hexadecimal digits, or empty.
struct SiteTag {
  explicit SiteTag(const std::optional<platform::Guid>& site) noexcept {
    if (!site) return;
    site->FormatNTo(digits.data());
    length = digits.size();
  }
  std::string_view Text() const noexcept { return {digits.data(), length}; }

  std::array<char, 32> digits{};
  std::size_t length = 0;
};

// What the entry knows before the rest of the pipeline runs: the request, the connection's TLS
// details, the correlation id and the worker's region and pool. The records are filled in place.
std::shared_ptr<models::AccessLogEntry> BeginEntry(const http::HttpContext& context,
                                                   const host::ResolvedWorkerOptions& options) {
  auto entry = std::make_shared<models::AccessLogEntry>();
  const http::HttpRequest& request = context.Request();
  LoggedFields fields = GatherLoggedFields(request.headers);
  std::string correlation_id =
      CorrelationIdFrom(std::move(fields.correlation_id), fields.has_correlation_id, context);
  ClampInPlace(correlation_id);
  entry->CorrelationId = std::move(correlation_id);

  const http::ConnectionInfo& connection = context.Connection();
  if (connection.is_tls) {
    models::AccessLogTls& tls = entry->Tls.emplace();
    tls.Sni = connection.sni.value_or(std::string());
    tls.Protocol = connection.tls_protocol;
  }

  models::AccessLogRequest& logged = entry->Request.emplace();
  logged.Host = request.authority;
  logged.Method = request.method;
  logged.Path = request.path;
  if (!request.query.empty()) {
    std::string storage;
    const std::string_view redacted =
        QueryStringRedactor::Redact(request.query, options.RedactedQueryStringKeys, storage);
    logged.Query = redacted.data() == storage.data() ? std::move(storage) : std::string(redacted);
  }
  logged.Protocol.emplace(http::ToString(request.version));
  if (!connection.remote_address.empty()) logged.ClientIp = connection.remote_address;
  ClampInPlace(fields.user_agent);
  logged.UserAgent = std::move(fields.user_agent);
  logged.Bytes = request.content_length;
  ClampInPlace(fields.referer);
  if (fields.has_referer && !fields.referer.empty()) logged.Referer = std::move(fields.referer);

  models::AccessLogWorker& worker = entry->Worker.emplace();
  worker.Region = options.RegionCode;
  worker.Pool = options.Pool;
  return entry;
}

}  // namespace

AccessLogMiddleware::AccessLogMiddleware(const state::RuntimeState& runtime,
                                         const host::ResolvedWorkerOptions& options,
                                         AccessLogChannel& channel,
                                         platform::logging::Logger logger)
    : runtime_(runtime), options_(options), channel_(channel), logger_(std::move(logger)) {}

boost::asio::awaitable<void> AccessLogMiddleware::InvokeAsync(http::HttpContext& context,
                                                              http::RequestNext next) {
  const Clock::time_point start = Clock::now();
  std::shared_ptr<models::AccessLogEntry> entry = BeginEntry(context, options_);
  std::exception_ptr failure;
  try {
    co_await next(context);
  } catch (...) {
    failure = std::current_exception();
  }

  const auto elapsed_ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 100;
  const double duration_ms = static_cast<double>(elapsed_ticks) / 10'000.0;
  const ProxyIdentifiers proxy = ExtractProxyIdentifiers(context);
  if (const auto snapshot = runtime_.Current(); snapshot && snapshot->Bootstrap) {
    entry->Worker->WorkerId = snapshot->Bootstrap->WorkerId;
  }
  if (const std::string* decision = context.Items().FindText("waf.decision")) {
    const std::string* rule = context.Items().FindText("waf.rule_id");
    entry->Waf = models::AccessLogWaf{.Decision = *decision,
                                      .RuleId = rule ? models::Text(*rule) : models::Text()};
  }

  const http::HttpResponse& response = context.Response();
  const std::int32_t status = response.status;
  const models::AccessLogRequest& request = *entry->Request;
  const std::string_view query = request.Query ? std::string_view(*request.Query) : "";
  if (failure) {
    logger_.LogWarning(
        failure, "tallwick.access {Method} {Path}{Query} -> {StatusCode} in {DurationMs:F2}ms",
        *request.Method, *request.Path, query, status, duration_ms);
  } else {
    logger_.LogInformation(
        "tallwick.access {Method} {Path}{Query} -> {StatusCode} in {DurationMs:F2}ms",
        *request.Method, *request.Path, query, status, duration_ms);
  }

  entry->Timestamp = platform::DateTimeOffset::UtcNow();
  entry->Response = models::AccessLogResponse{
      .Status = status,
      .DurationMs = duration_ms,
      .Bytes = ParseLength(response.headers.Get("Content-Length")),
  };
  entry->Proxy = models::AccessLogProxy{.SiteId = proxy.site_id,
                                        .RouteId = proxy.route_id,
                                        .ClusterId = proxy.cluster_id,
                                        .DestinationId = proxy.destination_id};
  const models::AccessLogEntry& finished = *entry;
  logger_.LogInformation("tallwick.access.detail {AccessLog}", finished);
  channel_.TryWrite(std::move(entry));

  const SiteTag site(proxy.site_id);
  const host::WorkerTelemetry& telemetry = host::WorkerTelemetry::Instance();
  const platform::telemetry::Tag tags[] = {{"site_id", site.Text()},
                                           {"status_class", StatusClassFor(status)}};
  telemetry.RequestsTotal.Add(1, tags);
  telemetry.RequestDurationMs.Record(duration_ms, tags);

  if (failure) std::rethrow_exception(failure);
}

std::string AccessLogMiddleware::ResolveCorrelationId(const http::HttpContext& context) {
  std::string field;
  const bool has_field = AppendJoinedValues(context.Request().headers, "X-Correlation-Id", field);
  return CorrelationIdFrom(std::move(field), has_field, context);
}

std::string_view AccessLogMiddleware::Clamp(std::string_view text) noexcept {
  // A UTF-8 text never has more UTF-16 code units than bytes.
  if (text.size() <= kMaxTextLength) return text;
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t code_point = 0;
    std::size_t length = platform::DecodeUtf8(text, i, code_point);
    std::size_t width = 1;
    if (length == 0) {
      length = 1;  // a malformed byte stands for one replacement character
    } else if (code_point >= 0x10000) {
      width = 2;  // a surrogate pair
    }
    if (units + width > kMaxTextLength) break;
    units += width;
    i += length;
  }
  return text.substr(0, i);
}

ProxyIdentifiers AccessLogMiddleware::ExtractProxyIdentifiers(const http::HttpContext& context) {
  const http::ProxyRequestRecord& record = context.ProxyRecord();
  if (!record.reached_route) return {};
  thread_local std::array<ParsedIdentifier, 4> last;
  return ProxyIdentifiers{
      .site_id = ParseHexIdentifier(record.RouteMetadata("SiteId"), last[0]),
      .route_id = ParseHexIdentifier(record.RouteMetadata("RouteId"), last[1]),
      .cluster_id = ParseHexIdentifier(record.cluster_id, last[2]),
      .destination_id = ParseHexIdentifier(record.destination_id, last[3]),
  };
}

std::string_view AccessLogMiddleware::StatusClassFor(std::int32_t status) noexcept {
  if (status >= 200 && status <= 299) return "2xx";
  if (status >= 300 && status <= 399) return "3xx";
  if (status >= 400 && status <= 499) return "4xx";
  if (status >= 500 && status <= 599) return "5xx";
  return "other";
}

}  // namespace tallwick::worker::observability
