#pragma once

// A component the host starts and stops with the application: background loops, the HTTP server.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "platform/async/cancellation.h"

namespace tallwick::platform::hosting {

// Both operations run as coroutines on the host's control-plane context. The host starts its
// services one after the other in registration order and stops them in reverse order.
class HostedService {
 public:
  virtual ~HostedService() = default;

  // Names the service in the host's reports.
  virtual std::string_view Name() const = 0;

  // `cancellation` fires when the application is asked to stop while services are starting.
  virtual boost::asio::awaitable<void> StartAsync(async::CancellationToken cancellation) = 0;
  // `cancellation` fires when the shutdown time-out has passed: stop now, without grace.
  virtual boost::asio::awaitable<void> StopAsync(async::CancellationToken cancellation) = 0;
};

}  // namespace tallwick::platform::hosting
