#include "platform/proxy/proxy_route_handler.h"

#include <utility>

#include "platform/proxy/proxy_request_record.h"

namespace tallwick::platform::proxy {

ProxyRouteHandler::ProxyRouteHandler(std::shared_ptr<const ProxyRoute> route,
                                     std::shared_ptr<const HttpForwarder> forwarder)
    : route_(std::move(route)), forwarder_(std::move(forwarder)) {}

boost::asio::awaitable<void> ProxyRouteHandler::InvokeAsync(http::HttpContext& context) {
  auto record = std::make_shared<ProxyRequestRecord>();
  record->route_id = route_->config.route_id;
  record->cluster_id = route_->config.cluster_id;
  context.SetFeature(record);

  std::shared_ptr<const DestinationState> destination = route_->cluster->PickDestination();
  if (!destination) {
    context.Response().status = 503;
    context.Response().headers.Set("Content-Length", "0");
    co_await context.CompleteAsync();
    co_return;
  }
  record->destination_id = destination->DestinationId();
  const DestinationRequestScope in_flight(destination);
  co_await forwarder_->ForwardAsync(context, *route_->cluster, *destination);
}

ForwardingRouteHandlerFactory::ForwardingRouteHandlerFactory(logging::LoggerFactory& logs,
                                                             ForwardedHeaderOptions options)
    : forwarder_(std::make_shared<const HttpForwarder>(
          logs.CreateLogger("Tallwick.Platform.Proxy.HttpForwarder"), options)) {}

std::shared_ptr<http::RequestHandler> ForwardingRouteHandlerFactory::CreateHandler(
    std::shared_ptr<const ProxyRoute> route) {
  return std::make_shared<ProxyRouteHandler>(std::move(route), forwarder_);
}

}  // namespace tallwick::platform::proxy
