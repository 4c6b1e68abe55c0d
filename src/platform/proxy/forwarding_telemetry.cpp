/*
 * Starts and ends the "proxy.forward" span of a forwarded request. The start tags it with the
 * route and cluster from the context's proxy record and with the destination's id and address,
 * making it a child of the request's activity when there is one. The end marks the span as an
 * error with an outcome name unless forwarding ended with None, then stops it.
 */
#include "platform/proxy/forwarding_telemetry.h"

#include <array>
#include <string>

namespace tallwick::platform::proxy {

namespace detail {
// One source for the whole process, built from the source-name constant.
const telemetry::ActivitySource proxy_source{std::string(kProxyActivitySourceName)};
}

namespace {

// Every enumerator has a name; "_OTHER" covers only values outside the enumeration.
std::string_view OutcomeName(ForwarderError outcome) noexcept {
  switch (outcome) {
    case ForwarderError::None:
      return "none";
    case ForwarderError::Request:
      return "request";
    case ForwarderError::RequestTimedOut:
      return "request_timed_out";
    case ForwarderError::RequestCanceled:
      return "request_canceled";
    case ForwarderError::ResponseBody:
      return "response_body";
    case ForwarderError::ResponseBodyCanceled:
      return "response_body_canceled";
    case ForwarderError::UpgradeTunnel:
      return "upgrade_tunnel";
  }
  return "_OTHER";
}

}  // namespace

telemetry::ActivityHandle StartForwardingActivity(const http::HttpContext& context,
                                                  const DestinationState& destination) {
  const http::ProxyRequestRecord& record = context.ProxyRecord();
  const std::array<telemetry::Tag, 4> tags{{
      {"proxy.route_id", record.route_id},
      {"proxy.cluster_id", record.cluster_id},
      {"proxy.destination_id", destination.DestinationId()},
      {"proxy.destination_address", destination.Config().address},
  }};
  // Without a request activity the span starts with no parent context.
  const telemetry::Activity* parent = context.RequestActivity();
  // The span lives across suspensions: it is not left current.
  return detail::proxy_source.StartDetachedActivity("proxy.forward",
                                                    telemetry::ActivityKind::kInternal,
                                                    parent ? &parent->Context() : nullptr, tags);
}

void EndForwardingActivity(telemetry::ActivityHandle& activity, ForwarderError outcome) {
  // An empty handle (nobody listening, or not sampled) needs no stop.
  if (!activity) return;
  // The error tag and status are set only when the span records all data; otherwise it is just
  // stopped, and None leaves its status unset.
  if (outcome != ForwarderError::None && activity->IsAllDataRequested()) {
    activity->SetTag("proxy.error", OutcomeName(outcome));
    activity->SetStatus(telemetry::ActivityStatusCode::kError);
  }
  activity.Stop();
}

}  // namespace tallwick::platform::proxy
