#pragma once

// The two-way byte tunnel of an upgraded exchange (WebSocket): what the client sends goes to the
// destination and back, each direction with back-pressure. A direction that ends (the sender
// half-closed) is passed on as a half-close, and the tunnel ends once both directions ended. An
// error in either direction, or no byte in either direction for the idle time-out, closes both
// connections.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "platform/http/client/http_client.h"
#include "platform/http/server/http_context.h"

namespace tallwick::platform::proxy {

// Returns true when both directions ended cleanly.
boost::asio::awaitable<bool> RunUpgradeTunnelAsync(
    http::UpgradedStream& client, http::client::UpgradedConnection& upstream,
    std::optional<std::chrono::milliseconds> idle_timeout);

}  // namespace tallwick::platform::proxy
