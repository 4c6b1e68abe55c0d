#pragma once

// The proxy engine's trace source, "Tallwick.Platform.Proxy": one internal span per forwarded
// request ("proxy.forward"), child of the request's server span and parent of the upstream
// request's client span. It names what the engine chose (route, cluster, destination and its
// address) and lasts until the answer has been relayed (the client span ends with the response
// head), so it shows the body relay and how forwarding ended.

#include <string_view>

#include "platform/http/server/http_context.h"
#include "platform/proxy/http_forwarder.h"
#include "platform/proxy/proxy_runtime_model.h"
#include "platform/telemetry/activity.h"
#include "platform/telemetry/activity_source.h"

namespace tallwick::platform::proxy {

namespace detail {
extern const telemetry::ActivitySource proxy_source;
}

inline constexpr std::string_view kProxyActivitySourceName = "Tallwick.Platform.Proxy";

inline bool ForwardingTelemetryEnabled() noexcept {
  return detail::proxy_source.HasListeners();
}

// Starts the span (not left current); empty when nobody listens or the sampler declines.
telemetry::ActivityHandle StartForwardingActivity(const http::HttpContext& context,
                                                  const DestinationState& destination);

// Records how forwarding ended: anything but None marks the span as an error.
void EndForwardingActivity(telemetry::ActivityHandle& activity, ForwarderError outcome);

}  // namespace tallwick::platform::proxy
