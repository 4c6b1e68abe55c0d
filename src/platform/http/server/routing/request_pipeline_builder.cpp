#include "platform/http/server/routing/request_pipeline_builder.h"

#include "platform/core/errors.h"
#include "platform/http/server/routing/router.h"

namespace tallwick::platform::http {
namespace {

class FunctionHandler final : public RequestHandler {
 public:
  explicit FunctionHandler(RequestHandlerFunction function) : function_(std::move(function)) {}
  boost::asio::awaitable<void> InvokeAsync(HttpContext& context) override {
    return function_(context);
  }

 private:
  RequestHandlerFunction function_;
};

class FunctionStep final : public RequestStep {
 public:
  explicit FunctionStep(RequestStepFunction function) : function_(std::move(function)) {}
  void Run(HttpContext& context) override { function_(context); }

 private:
  RequestStepFunction function_;
};

// Not a coroutine: routing and the steps run as plain calls, and the awaitable handed back is the
// endpoint handler's own (or the local reply's writer), so the pipeline adds no coroutine frame.
class RequestPipeline final : public RequestHandler {
 public:
  RequestPipeline(std::shared_ptr<EndpointDataSource> endpoints,
                  std::vector<std::shared_ptr<RequestStep>> steps)
      : router_(std::move(endpoints)), steps_(std::move(steps)) {}

  boost::asio::awaitable<void> InvokeAsync(HttpContext& context) override {
    router_.Route(context);
    for (const auto& step : steps_) {
      step->Run(context);
      if (context.HasLocalReply()) return context.SendLocalReplyAsync();
    }
    if (const Endpoint* endpoint = context.GetEndpoint()) {
      return endpoint->Handler().InvokeAsync(context);
    }
    context.Reply(HttpStatus::NotFound);
    return context.SendLocalReplyAsync();
  }

 private:
  Router router_;
  std::vector<std::shared_ptr<RequestStep>> steps_;
};

}  // namespace

std::shared_ptr<RequestHandler> MakeRequestHandler(RequestHandlerFunction function) {
  return std::make_shared<FunctionHandler>(std::move(function));
}

std::shared_ptr<RequestStep> MakeRequestStep(RequestStepFunction function) {
  return std::make_shared<FunctionStep>(std::move(function));
}

RequestPipelineBuilder::RequestPipelineBuilder(std::shared_ptr<EndpointDataSource> endpoints)
    : endpoints_(std::move(endpoints)) {
  if (!endpoints_) throw ArgumentError("endpoints", "The pipeline needs an endpoint data source.");
}

RequestPipelineBuilder& RequestPipelineBuilder::Use(std::shared_ptr<RequestStep> step) {
  if (!step) throw ArgumentError("step", "The step is null.");
  steps_.push_back(std::move(step));
  return *this;
}

RequestPipelineBuilder& RequestPipelineBuilder::Use(RequestStepFunction step) {
  return Use(MakeRequestStep(std::move(step)));
}

std::unique_ptr<RequestHandler> RequestPipelineBuilder::Build() {
  return std::make_unique<RequestPipeline>(endpoints_, steps_);
}

}  // namespace tallwick::platform::http
