#pragma once

// The request pipeline: the routing step selects an endpoint, then the middleware run in order,
// then the selected endpoint runs (404 when none was selected).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/server/http_context.h"

namespace tallwick::platform::http {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual boost::asio::awaitable<void> InvokeAsync(HttpContext& context) = 0;
};

class Middleware {
 public:
  virtual ~Middleware() = default;
  // Calls next.InvokeAsync(context) to pass the request on, or answers it itself.
  virtual boost::asio::awaitable<void> InvokeAsync(HttpContext& context, RequestHandler& next) = 0;
};

}  // namespace tallwick::platform::http
