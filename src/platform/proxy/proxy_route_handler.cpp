/*
 * Handles each request a proxy route matched: the handler stamps the route, cluster and route
 * metadata on the request's proxy record, lets the cluster pick a destination, and either sends a
 * local 503 or forwards to the one picked. The factory makes a single forwarder, with its own
 * logger, and hands it to every handler it creates.
 */
#include "platform/proxy/proxy_route_handler.h"

#include <utility>

namespace tallwick::platform::proxy {

ProxyRouteHandler::ProxyRouteHandler(std::shared_ptr<const ProxyRoute> route,
                                     std::shared_ptr<const HttpForwarder> forwarder)
    : route_(std::move(route)), forwarder_(std::move(forwarder)) {
  // Built once per route, so a request only assigns these entries to its record instead of walking
  // the configuration again.
  metadata_.reserve(route_->config.metadata.size());
  for (const auto& [key, value] : route_->config.metadata) {
    metadata_.push_back({.key = key, .value = value});
  }
}

boost::asio::awaitable<void> ProxyRouteHandler::InvokeAsync(http::HttpContext& context) {
  // Views into the route, which the handler (and the request's endpoint) keeps alive.
  http::ProxyRequestRecord& record = context.ProxyRecord();
  record.reached_route = true;
  record.route_id = route_->config.route_id;
  record.cluster_id = route_->config.cluster_id;
  record.route_metadata = metadata_;

  std::shared_ptr<const DestinationState> destination = route_->cluster->PickDestination();
  if (!destination) {
    context.Reply(http::HttpStatus::ServiceUnavailable);
    co_await context.SendLocalReplyAsync();
    co_return;
  }
  record.destination_id = destination->DestinationId();
  // Lives until ForwardAsync completes or throws, so the request stays counted against this
  // destination for the whole of the forwarding.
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
