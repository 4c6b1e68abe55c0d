#pragma once

// Builds the application a server runs: the routing step first (it selects the endpoint), then
// the steps and middleware in the order added, then the selected endpoint's handler (404 with an
// empty body when none was selected). A step that sets a local reply ends the walk: the reply is
// sent and neither the later stages nor the endpoint run (a middleware before that step does not
// see the request at all). The steps and routing are plain calls; the only coroutines a request
// starts here are its endpoint's handler (or the local reply's writer) and one per middleware it
// reaches.
//
//   auto acme = std::make_shared<StaticEndpointDataSource>(EndpointList{acme_endpoint});
//   auto proxy = std::make_shared<DynamicEndpointDataSource>();       // the proxy engine publishes
//   RequestPipelineBuilder builder(std::make_shared<CompositeEndpointDataSource>(
//       std::vector<std::shared_ptr<EndpointDataSource>>{acme, proxy}));
//   builder.Use(host_guard).Use(access_log).Use(waf);   // access_log: a RequestMiddleware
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
  RequestPipelineBuilder& Use(std::shared_ptr<RequestMiddleware> middleware);

  // The pipeline; it keeps the data source and the steps alive.
  std::unique_ptr<RequestHandler> Build();

 private:
  struct Stage {
    std::shared_ptr<RequestStep> step;              // or
    std::shared_ptr<RequestMiddleware> middleware;  // exactly one of the two
  };
  friend class RequestPipeline;

  std::shared_ptr<EndpointDataSource> endpoints_;
  std::vector<Stage> stages_;
};

}  // namespace tallwick::platform::http
