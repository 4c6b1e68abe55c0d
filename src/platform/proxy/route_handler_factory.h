#pragma once

// Makes the request handler of each proxy route: the forwarder. The configuration manager calls
// it once per route and configuration generation, and publishes the handler with the route's
// endpoint.

#include <memory>

#include "platform/http/server/request_pipeline.h"
#include "platform/proxy/proxy_runtime_model.h"

namespace tallwick::platform::proxy {

class RouteHandlerFactory {
 public:
  virtual ~RouteHandlerFactory() = default;
  virtual std::shared_ptr<http::RequestHandler> CreateHandler(
      std::shared_ptr<const ProxyRoute> route) = 0;
};

}  // namespace tallwick::platform::proxy
