#include "platform/http/server/routing/request_pipeline_builder.h"

#include "platform/core/errors.h"
#include "platform/http/server/routing/router.h"

namespace tallwick::platform::http {
namespace {

// The steps below only forward: they return the next step's coroutine instead of awaiting it in
// one of their own, so a request passes through them without a coroutine frame each.

class FunctionHandler final : public RequestHandler {
 public:
  explicit FunctionHandler(RequestHandlerFunction function) : function_(std::move(function)) {}
  boost::asio::awaitable<void> InvokeAsync(HttpContext& context) override {
    return function_(context);
  }

 private:
  RequestHandlerFunction function_;
};

class FunctionMiddleware final : public Middleware {
 public:
  explicit FunctionMiddleware(MiddlewareFunction function) : function_(std::move(function)) {}
  boost::asio::awaitable<void> InvokeAsync(HttpContext& context, RequestHandler& next) override {
    return function_(context, next);
  }

 private:
  MiddlewareFunction function_;
};

// The last step: the selected endpoint, or 404.
class EndpointExecutor final : public RequestHandler {
 public:
  boost::asio::awaitable<void> InvokeAsync(HttpContext& context) override {
    if (const Endpoint* endpoint = context.GetEndpoint()) {
      return endpoint->Handler().InvokeAsync(context);
    }
    context.Response().status = 404;
    return context.CompleteAsync();
  }
};

// One middleware bound to the step after it.
class MiddlewareStep final : public RequestHandler {
 public:
  MiddlewareStep(std::shared_ptr<Middleware> middleware, RequestHandler& next)
      : middleware_(std::move(middleware)), next_(next) {}
  boost::asio::awaitable<void> InvokeAsync(HttpContext& context) override {
    return middleware_->InvokeAsync(context, next_);
  }

 private:
  std::shared_ptr<Middleware> middleware_;
  RequestHandler& next_;
};

class RequestPipeline final : public RequestHandler {
 public:
  RequestPipeline(std::shared_ptr<EndpointDataSource> endpoints,
                  const std::vector<std::shared_ptr<Middleware>>& middleware)
      : router_(std::move(endpoints)) {
    RequestHandler* next = &executor_;
    for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
      steps_.push_back(std::make_unique<MiddlewareStep>(*it, *next));
      next = steps_.back().get();
    }
    first_ = next;
  }

  boost::asio::awaitable<void> InvokeAsync(HttpContext& context) override {
    router_.Route(context);
    return first_->InvokeAsync(context);
  }

 private:
  Router router_;
  EndpointExecutor executor_;
  std::vector<std::unique_ptr<MiddlewareStep>> steps_;
  RequestHandler* first_;
};

}  // namespace

std::shared_ptr<RequestHandler> MakeRequestHandler(RequestHandlerFunction function) {
  return std::make_shared<FunctionHandler>(std::move(function));
}

std::shared_ptr<Middleware> MakeMiddleware(MiddlewareFunction function) {
  return std::make_shared<FunctionMiddleware>(std::move(function));
}

RequestPipelineBuilder::RequestPipelineBuilder(std::shared_ptr<EndpointDataSource> endpoints)
    : endpoints_(std::move(endpoints)) {
  if (!endpoints_) throw ArgumentError("endpoints", "The pipeline needs an endpoint data source.");
}

RequestPipelineBuilder& RequestPipelineBuilder::Use(std::shared_ptr<Middleware> middleware) {
  if (!middleware) throw ArgumentError("middleware", "The middleware is null.");
  middleware_.push_back(std::move(middleware));
  return *this;
}

RequestPipelineBuilder& RequestPipelineBuilder::Use(MiddlewareFunction middleware) {
  return Use(MakeMiddleware(std::move(middleware)));
}

std::unique_ptr<RequestHandler> RequestPipelineBuilder::Build() {
  return std::make_unique<RequestPipeline>(endpoints_, middleware_);
}

}  // namespace tallwick::platform::http
