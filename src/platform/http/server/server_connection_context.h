#pragma once

#include "platform/http/server/request_pipeline.h"
#include "platform/http/server/server_limits.h"
#include "platform/logging/logger.h"

namespace tallwick::platform::http {

// What every connection of a server shares: the application (routing, middleware and endpoints
// behind one handler), the limits and the server's logger. A stopping server reaches each
// connection through its thread's registry (see connection_core.h).
struct ServerConnectionContext {
  RequestHandler& application;
  const ServerLimits& limits;
  logging::Logger logger;
};

}  // namespace tallwick::platform::http
