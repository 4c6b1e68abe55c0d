#pragma once

// The request handler of a proxy route: records the route (with its metadata) and cluster on the
// request's context (its ProxyRecord), lets the cluster's load-balancing policy choose a
// destination (503 when the cluster has none) and records it, counts the request in flight to it,
// and forwards.

#include <memory>
#include <vector>

#include "platform/logging/logger_factory.h"
#include "platform/proxy/http_forwarder.h"
#include "platform/proxy/route_handler_factory.h"

namespace tallwick::platform::proxy {

class ProxyRouteHandler final : public http::RequestHandler {
 public:
  ProxyRouteHandler(std::shared_ptr<const ProxyRoute> route,
                    std::shared_ptr<const HttpForwarder> forwarder);
  boost::asio::awaitable<void> InvokeAsync(http::HttpContext& context) override;

 private:
  std::shared_ptr<const ProxyRoute> route_;
  std::shared_ptr<const HttpForwarder> forwarder_;
  // Views into the route's metadata, made once, handed to every request's record.
  std::vector<http::RouteMetadataEntry> metadata_;
};

// Makes a ProxyRouteHandler per route, all sharing one forwarder.
class ForwardingRouteHandlerFactory final : public RouteHandlerFactory {
 public:
  ForwardingRouteHandlerFactory(logging::LoggerFactory& logs, ForwardedHeaderOptions options);
  std::shared_ptr<http::RequestHandler> CreateHandler(
      std::shared_ptr<const ProxyRoute> route) override;

 private:
  std::shared_ptr<const HttpForwarder> forwarder_;
};

}  // namespace tallwick::platform::proxy
