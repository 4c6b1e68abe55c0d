#pragma once

// Forwards one request to one destination and streams the answer back: the request head with the
// forwarded header fields, the request body as the client sends it, then the response head, body
// and trailers as the destination sends them, each direction with back-pressure (a part is read
// only once the previous one was written). WebSocket handshakes that the destination accepts (101)
// become a two-way tunnel; any other request goes out without Upgrade, and a 101 to it is a bad
// gateway.
//
// Failures before the response started are answered here: 502 when the destination cannot be
// reached or fails (refused connection, TLS failure, a reset, a malformed answer), 504 when the
// activity time-out passed. After the response started, a failure ends the client's exchange
// abruptly (closed connection or reset stream) so the client cannot take a cut body for a whole
// one. A client that goes away cancels the upstream request.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/client/http_client.h"
#include "platform/http/server/http_context.h"
#include "platform/logging/logger.h"
#include "platform/proxy/forwarded_headers.h"
#include "platform/proxy/proxy_runtime_model.h"

namespace tallwick::platform::proxy {

// How a forwarded request ended, for the caller's records.
enum class ForwarderError {
  None,
  Request,               // the destination could not be reached or failed before answering (502)
  RequestTimedOut,       // the activity time-out passed before the answer (504)
  RequestCanceled,       // the client went away before the answer
  ResponseBody,          // the destination failed while sending the body
  ResponseBodyCanceled,  // the client went away while the body was streamed
  UpgradeTunnel,         // an upgraded connection ended with an error
};

// How a request that failed before its response arrived ends: a client that went away gets no
// reply whatever the failure (its going away cancels the upstream request, which may surface as
// any error); otherwise a time-out is RequestTimedOut (504), a cancellation RequestCanceled (no
// reply) and any other failure Request (502).
ForwarderError ClassifyRequestFailure(const std::exception_ptr& failure, bool client_gone) noexcept;

// The activity time-out when a cluster sets none.
inline constexpr std::chrono::seconds kDefaultActivityTimeout{100};

class HttpForwarder {
 public:
  HttpForwarder(logging::Logger logger, ForwardedHeaderOptions header_options);

  // Forwards `context`'s request to `destination` of `cluster` and writes the answer to the
  // client. Never throws for a failure of the exchange; the returned value says how it ended.
  boost::asio::awaitable<ForwarderError> ForwardAsync(http::HttpContext& context,
                                                      const ClusterState& cluster,
                                                      const DestinationState& destination) const;

 private:
  // Passes the destination's answer on: head, body and trailers, or the tunnel after a 101.
  boost::asio::awaitable<ForwarderError> RelayResponseAsync(
      http::HttpContext& context, http::client::HttpClientResponse& response,
      const DestinationState& destination, std::optional<std::chrono::milliseconds> activity) const;

  logging::Logger logger_;
  ForwardedHeaderOptions header_options_;
};

}  // namespace tallwick::platform::proxy
