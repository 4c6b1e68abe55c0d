#pragma once

// The worker's access log: a middleware of the request pipeline, after the host guard, wrapping
// everything behind it (the WAF step, the endpoint, the 404). For every request that reaches it,
// once the rest of the pipeline has finished (or failed), it writes the summary line
// "tallwick.access {Method} {Path}{Query} -> {StatusCode} in {DurationMs:F2}ms" (Warning with the
// exception when the rest failed), builds one AccessLogEntry, writes it as
// "tallwick.access.detail {AccessLog}", offers it to the AccessLogChannel without waiting and
// records the request counter and duration; an exception then goes on unchanged. It changes
// nothing in the request or the response.
//
// Per request it costs one coroutine frame and the entry (one allocation, plus its texts that do
// not fit a string's inline buffer); the two log records reuse the thread's last one once warm.
// The redacted query is the request's own text unless a key matched.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/guid.h"
#include "platform/http/server/request_pipeline.h"
#include "platform/logging/logger.h"

namespace tallwick::worker::host {
class ResolvedWorkerOptions;
}
namespace tallwick::worker::state {
class RuntimeState;
}

namespace tallwick::worker::observability {

class AccessLogChannel;

// Where the proxy engine routed a request, as the access log records it.
struct ProxyIdentifiers {
  std::optional<platform::Guid> site_id;
  std::optional<platform::Guid> route_id;
  std::optional<platform::Guid> cluster_id;
  std::optional<platform::Guid> destination_id;
};

class AccessLogMiddleware final : public platform::http::RequestMiddleware {
 public:
  static constexpr std::size_t kMaxTextLength = 256;  // UTF-16 code units

  // Everything given must outlive the middleware.
  AccessLogMiddleware(const state::RuntimeState& runtime,
                      const host::ResolvedWorkerOptions& options, AccessLogChannel& channel,
                      platform::logging::Logger logger);

  boost::asio::awaitable<void> InvokeAsync(platform::http::HttpContext& context,
                                           platform::http::RequestNext next) override;

  // The request's "X-Correlation-Id" (its values joined by ",") unless it is empty or white space
  // only; else the trace id of the thread's current span (32 lower-case hexadecimal digits); else
  // the server's own identifier of the request. Not clamped.
  static std::string ResolveCorrelationId(const platform::http::HttpContext& context);
  // The longest prefix of `text` of at most 256 UTF-16 code units that ends between two characters
  // (a malformed UTF-8 byte counts as one character of one unit); `text` itself when it is short
  // enough.
  static std::string_view Clamp(std::string_view text) noexcept;
  // The route's "SiteId" and "RouteId" metadata, the cluster id and the destination id, each only
  // when it is exactly 32 hexadecimal digits; all absent for a request that reached no proxy route.
  static ProxyIdentifiers ExtractProxyIdentifiers(const platform::http::HttpContext& context);
  // "2xx" to "5xx" for 200 to 599, "other" for the rest.
  static std::string_view StatusClassFor(std::int32_t status) noexcept;

 private:
  const state::RuntimeState& runtime_;
  const host::ResolvedWorkerOptions& options_;
  AccessLogChannel& channel_;
  const platform::logging::Logger logger_;
};

}  // namespace tallwick::worker::observability
