#pragma once

// The HTTP/2 server connection: serves one connection that negotiated "h2" (or, in tests, a
// plain-TCP connection with prior knowledge). Every stream is one request, run through
// `server.application` as its own coroutine, concurrently with the others.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/http/server/connection_info.h"
#include "platform/http/server/server_connection_context.h"
#include "platform/http/transport/byte_transport.h"

namespace tallwick::platform::http::http2 {

// Serves the connection until it has ended and every handler has returned; the transport is
// closed by then. Must be awaited on the transport's executor, and `server` must outlive it.
//
// - Limits: ServerLimits' concurrent streams and header list size are advertised; request body
//   and response data rates are enforced per stream (RST_STREAM CANCEL); an idle connection and
//   a connection whose request headers stall are closed with GOAWAY.
// - When `server.stopping` fires: GOAWAY(NO_ERROR) naming the last stream taken; the open
//   streams finish, then the connection closes.
// - Protocol errors end the connection with GOAWAY (connection errors) or the stream with
//   RST_STREAM (stream errors); abusive patterns (rapid resets, floods) with GOAWAY
//   ENHANCE_YOUR_CALM.
// - Cancelling the awaiting coroutine closes the connection at once; it still returns only after
//   the handlers did.
boost::asio::awaitable<void> ServeHttp2Async(std::shared_ptr<ByteTransport> transport,
                                             ConnectionInfo info,
                                             const ServerConnectionContext& server);

}  // namespace tallwick::platform::http::http2
