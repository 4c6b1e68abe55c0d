#pragma once

// The two-way byte tunnel of an upgraded exchange (WebSocket) between two byte streams of one kind,
// the client's and the destination's, over TCP or TLS either: what the client sends goes to the
// destination and back, each direction with back-pressure. A direction that ends (the sender
// half-closed) is passed on as a half-close, and the tunnel ends once both directions ended. An
// error in either direction, or no byte in either direction for the idle time-out, closes both
// connections.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "platform/http/transport/byte_transport.h"

namespace tallwick::platform::proxy {

// Returns true when both directions ended cleanly.
boost::asio::awaitable<bool> RunUpgradeTunnelAsync(
    http::ByteTransport& client, http::ByteTransport& upstream,
    std::optional<std::chrono::milliseconds> idle_timeout);

}  // namespace tallwick::platform::proxy
