#pragma once

#include "platform/async/cancellation.h"
#include "platform/http/request_pipeline.h"
#include "platform/http/server_limits.h"

namespace tallwick::platform::http {

// What every connection of a server shares: the application (routing, middleware and endpoints
// behind one handler), the limits, and the server's stopping signal (HTTP/1.1 connections then
// close when idle; HTTP/2 connections send GOAWAY and finish their open streams).
struct ServerConnectionContext {
  RequestHandler& application;
  const ServerLimits& limits;
  async::CancellationToken stopping;
};

}  // namespace tallwick::platform::http
