/*
 * Wires the request path: RequestPipeline routes the request, then walks the stages in order and
 * ends in the endpoint's handler or a 404. Steps run inline. A middleware gets a RequestNext built
 * from this pipeline and the index of the following stage, and the walk resumes from that index
 * through it. The builder only collects stages, and Build copies them into a new pipeline, so
 * later Use calls leave pipelines that were already built unchanged.
 */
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

}  // namespace

// Not a coroutine: routing and the steps run as plain calls, and the awaitable handed back is the
// endpoint handler's own (or the local reply's writer), so the pipeline adds no coroutine frame.
// A middleware's awaitable is handed back the same way; it walks the rest when it calls its next.
class RequestPipeline final : public RequestHandler, private RequestNext::Walker {
 public:
  RequestPipeline(std::shared_ptr<EndpointDataSource> endpoints,
                  std::vector<RequestPipelineBuilder::Stage> stages)
      : router_(std::move(endpoints)), stages_(std::move(stages)) {}

  boost::asio::awaitable<void> InvokeAsync(HttpContext& context) override {
    // Routing runs before any stage, so every step and middleware can read the selected endpoint
    // and its route values.
    router_.Route(context);
    return Continue(context, 0);
  }

 private:
  boost::asio::awaitable<void> Continue(HttpContext& context, std::size_t stage) const override {
    for (; stage < stages_.size(); ++stage) {
      const RequestPipelineBuilder::Stage& current = stages_[stage];
      // Returns at once: the later stages and the endpoint run only through the RequestNext given
      // to the middleware.
      if (current.middleware) {
        return current.middleware->InvokeAsync(context, RequestNext(*this, stage + 1));
      }
      current.step->Run(context);
      if (context.HasLocalReply()) return context.SendLocalReplyAsync();
    }
    if (const Endpoint* endpoint = context.GetEndpoint()) {
      return endpoint->Handler().InvokeAsync(context);
    }
    // Reached when routing selected nothing and no stage set a local reply.
    context.Reply(HttpStatus::NotFound);
    return context.SendLocalReplyAsync();
  }

  Router router_;
  std::vector<RequestPipelineBuilder::Stage> stages_;
};

namespace {}  // namespace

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
  // Continue chooses between the two by testing middleware first, so a stage whose middleware is
  // null must have a step.
  stages_.push_back({.step = std::move(step), .middleware = nullptr});
  return *this;
}

RequestPipelineBuilder& RequestPipelineBuilder::Use(RequestStepFunction step) {
  return Use(MakeRequestStep(std::move(step)));
}

RequestPipelineBuilder& RequestPipelineBuilder::Use(std::shared_ptr<RequestMiddleware> middleware) {
  if (!middleware) throw ArgumentError("middleware", "The middleware is null.");
  stages_.push_back({.step = nullptr, .middleware = std::move(middleware)});
  return *this;
}

std::unique_ptr<RequestHandler> RequestPipelineBuilder::Build() {
  // Copies stages_ and shares endpoints_, so the builder can be extended and built again. Each
  // pipeline gets its own Router and with it its own cache of compiled tables.
  return std::make_unique<RequestPipeline>(endpoints_, stages_);
}

}  // namespace tallwick::platform::http
