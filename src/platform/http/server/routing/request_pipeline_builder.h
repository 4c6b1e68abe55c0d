#pragma once

// Builds the application a server runs: the routing step first (it selects the endpoint), then
// the steps in the order added, then the selected endpoint's handler (404 with an empty body when
// none was selected). A step that sets a local reply ends the walk: the reply is sent and neither
// the later steps nor the endpoint run. The steps and routing are plain calls; the only coroutine
// a request starts here is its endpoint's handler (or the local reply's writer).
//
//   auto acme = std::make_shared<StaticEndpointDataSource>(EndpointList{acme_endpoint});
//   auto proxy = std::make_shared<DynamicEndpointDataSource>();       // the proxy engine publishes
//   RequestPipelineBuilder builder(std::make_shared<CompositeEndpointDataSource>(
//       std::vector<std::shared_ptr<EndpointDataSource>>{acme, proxy}));
//   builder.Use(host_guard).Use(waf);
//   std::unique_ptr<RequestHandler> application = builder.Build();

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "platform/http/server/request_pipeline.h"
#include "platform/http/server/routing/endpoint_data_source.h"

namespace tallwick::platform::http {

using RequestHandlerFunction = std::function<boost::asio::awaitable<void>(HttpContext&)>;
using RequestStepFunction = std::function<void(HttpContext&)>;

// A handler or a step made of a function (small endpoints, tests).
std::shared_ptr<RequestHandler> MakeRequestHandler(RequestHandlerFunction function);
std::shared_ptr<RequestStep> MakeRequestStep(RequestStepFunction function);

class RequestPipelineBuilder {
 public:
  explicit RequestPipelineBuilder(std::shared_ptr<EndpointDataSource> endpoints);

  RequestPipelineBuilder& Use(std::shared_ptr<RequestStep> step);
  RequestPipelineBuilder& Use(RequestStepFunction step);

  // The pipeline; it keeps the data source and the steps alive.
  std::unique_ptr<RequestHandler> Build();

 private:
  std::shared_ptr<EndpointDataSource> endpoints_;
  std::vector<std::shared_ptr<RequestStep>> steps_;
};

}  // namespace tallwick::platform::http
