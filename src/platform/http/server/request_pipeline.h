#pragma once

// The request pipeline: the routing step selects an endpoint, then the steps run in order, then
// the selected endpoint's handler runs (404 when none was selected). Steps decide at once, without
// waiting; the endpoint's handler is the one asynchronous part of a request's road.

#include <boost/asio/awaitable.hpp>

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

}  // namespace tallwick::platform::http
