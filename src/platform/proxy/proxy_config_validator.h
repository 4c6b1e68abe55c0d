#pragma once

// Checks a proxy configuration before the engine uses it, and returns every problem as a readable
// reason (empty when the configuration is acceptable).

#include <string>
#include <vector>

#include "platform/proxy/proxy_config.h"

namespace tallwick::platform::proxy {

class ProxyConfigValidator {
 public:
  // Routes: a non-empty unique id, a path that parses as a route template, hosts that parse as
  // host patterns, a cluster that exists. Clusters: a non-empty unique id, a known load-balancing
  // policy, destinations whose addresses are absolute http or https URIs, request settings with a
  // known HTTP version ("1.0", "1.1", "2.0"), a version policy only beside a version, and a
  // positive or infinite activity time-out.
  static std::vector<std::string> Validate(const ProxyConfig& config);
};

}  // namespace tallwick::platform::proxy
