#pragma once

// The request pipeline: the routing step selects an endpoint, then the stages run in order, then
// the selected endpoint's handler runs (404 when none was selected). Most stages are steps, which
// decide at once, without waiting. A middleware wraps everything after it (later stages, their
// local replies, the endpoint, the 404) and may act once that has finished; a pipeline made of
// steps only stays free of coroutine frames of its own.

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "platform/http/server/http_context.h"

namespace tallwick::platform::http {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual boost::asio::awaitable<void> InvokeAsync(HttpContext& context) = 0;
};

class RequestStep {
 public:
  virtual ~RequestStep() = default;
  // Lets the request go on by leaving the context's local reply alone, or stops it by setting
  // one (context.Reply, Redirect or Refuse); the pipeline sends it.
  virtual void Run(HttpContext& context) = 0;
};

// The rest of a pipeline behind a middleware. Calling it runs the later steps at once and hands
// back the awaitable that finishes the request (the endpoint's handler, a local reply's writer or
// the 404); exceptions come out of the call or of that awaitable unchanged. Valid while the
// pipeline lives; call it at most once per request.
class RequestNext {
 public:
  class Walker {
   public:
    virtual boost::asio::awaitable<void> Continue(HttpContext& context,
                                                  std::size_t stage) const = 0;

   protected:
    ~Walker() = default;
  };

  RequestNext(const Walker& walker, std::size_t stage) noexcept : walker_(&walker), stage_(stage) {}

  boost::asio::awaitable<void> operator()(HttpContext& context) const {
    return walker_->Continue(context, stage_);
  }

 private:
  const Walker* walker_;
  std::size_t stage_;
};

class RequestMiddleware {
 public:
  virtual ~RequestMiddleware() = default;
  // Runs once per request that reaches it; awaits next(context) to run the rest of the pipeline.
  virtual boost::asio::awaitable<void> InvokeAsync(HttpContext& context, RequestNext next) = 0;
};

}  // namespace tallwick::platform::http
