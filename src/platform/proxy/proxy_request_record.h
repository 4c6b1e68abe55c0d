#pragma once

// What the proxy did with one request, kept on the request's HttpContext as a feature
// (context.GetFeature<ProxyRequestRecord>()) for the stages that run after it, such as the
// access log. The forwarder fills it as it goes: the route and cluster when the request reaches
// the route's handler, the destination once one is chosen.

#include <optional>
#include <string>

namespace tallwick::platform::proxy {

struct ProxyRequestRecord {
  std::string route_id;
  std::string cluster_id;
  std::optional<std::string> destination_id;  // none until a destination was chosen
};

}  // namespace tallwick::platform::proxy
