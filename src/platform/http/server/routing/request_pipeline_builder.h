#pragma once

// Builds the application a server runs: the routing step first (it selects the endpoint), then
// the middleware in the order added, then the endpoint executor (the selected endpoint's handler,
// or 404 with an empty body when none was selected).
//
//   auto acme = std::make_shared<StaticEndpointDataSource>(EndpointList{acme_endpoint});
//   auto proxy = std::make_shared<DynamicEndpointDataSource>();       // the proxy engine publishes
//   RequestPipelineBuilder builder(std::make_shared<CompositeEndpointDataSource>(
//       std::vector<std::shared_ptr<EndpointDataSource>>{acme, proxy}));
//   builder.Use(websockets).Use(host_guard).Use(access_log).Use(waf);
//   std::unique_ptr<RequestHandler> application = builder.Build();

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "platform/http/server/request_pipeline.h"
#include "platform/http/server/routing/endpoint_data_source.h"

namespace tallwick::platform::http {

using RequestHandlerFunction = std::function<boost::asio::awaitable<void>(HttpContext&)>;
using MiddlewareFunction =
    std::function<boost::asio::awaitable<void>(HttpContext&, RequestHandler& next)>;

// A handler or a middleware made of a function (small endpoints, tests).
std::shared_ptr<RequestHandler> MakeRequestHandler(RequestHandlerFunction function);
std::shared_ptr<Middleware> MakeMiddleware(MiddlewareFunction function);

class RequestPipelineBuilder {
 public:
  explicit RequestPipelineBuilder(std::shared_ptr<EndpointDataSource> endpoints);

  RequestPipelineBuilder& Use(std::shared_ptr<Middleware> middleware);
  RequestPipelineBuilder& Use(MiddlewareFunction middleware);

  // The pipeline; it keeps the data source and the middleware alive.
  std::unique_ptr<RequestHandler> Build();

 private:
  std::shared_ptr<EndpointDataSource> endpoints_;
  std::vector<std::shared_ptr<Middleware>> middleware_;
};

}  // namespace tallwick::platform::http
