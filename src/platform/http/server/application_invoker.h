#pragma once

// Runs the application for one request with the server's error policy, the same for HTTP/1.1 and
// HTTP/2: an exception that escapes the application is logged and answered with 500 when the
// response has not started, else the request is aborted (HTTP/1.1: the connection closes;
// HTTP/2: the stream is reset). A request that the client aborted is not an error.

#include <boost/asio/awaitable.hpp>

#include "platform/http/server/http_context.h"
#include "platform/http/server/request_pipeline.h"
#include "platform/logging/logger.h"

namespace tallwick::platform::http {

boost::asio::awaitable<void> InvokeApplicationAsync(RequestHandler& application,
                                                    HttpContext& context,
                                                    const logging::Logger& logger);

}  // namespace tallwick::platform::http
