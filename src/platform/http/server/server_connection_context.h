#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "platform/async/cancellation.h"
#include "platform/http/server/connection_info.h"
#include "platform/http/server/request_pipeline.h"
#include "platform/http/server/server_limits.h"
#include "platform/http/transport/byte_transport.h"
#include "platform/logging/logger.h"

namespace tallwick::platform::http {

// What every connection of a server shares: the application (routing, middleware and endpoints
// behind one handler), the limits, and the server's stopping signal (HTTP/1.1 connections then
// close when idle; HTTP/2 connections send GOAWAY and finish their open streams), and the
// server's logger.
struct ServerConnectionContext {
  RequestHandler& application;
  const ServerLimits& limits;
  async::CancellationToken stopping;
  logging::Logger logger;
};

// Serves one HTTP/2 connection (TLS with ALPN "h2") over the transport until it ends; the server
// passes the connection's details after the handshake. Runs on the connection's I/O thread.
using Http2ConnectionFactory = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<ByteTransport>, ConnectionInfo, const ServerConnectionContext&)>;

}  // namespace tallwick::platform::http
