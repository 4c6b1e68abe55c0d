#pragma once

// What the reverse proxy did with one request: a plain member of the request's context
// (HttpContext::ProxyRecord()), filled in place by the proxy's route handler and read by whatever
// looks at the request after it (the access log). The views point into the matched route's
// configuration and its cluster's destinations, which the context keeps alive with its endpoint.

#include <string_view>

namespace tallwick::platform::http {

struct ProxyRequestRecord {
  bool reached_route = false;  // the request reached a proxy route's handler
  std::string_view route_id;
  std::string_view cluster_id;
  std::string_view destination_id;  // empty until a destination was chosen
};

}  // namespace tallwick::platform::http
