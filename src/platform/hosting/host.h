#pragma once

// The host runs the application's lifetime on the control-plane context: it starts the hosted
// services in registration order, waits for the stopping signal (SIGTERM, SIGINT or
// StopApplication), stops the services in reverse order within the shutdown time-out, and returns.
//
// The entry point composes it:
//
//   boost::asio::io_context control{1};        // first: outlives everything bound to it
//   Host host(control);
//   auto shipper = std::make_shared<AccessLogShipper>(control, ...);
//   host.AddHostedService(shipper);
//   host.AddHostedService(server);             // last: starts last, stops first
//   host.Run();                                // on this thread, until stopped
//   return 0;

#include <memory>

#include "platform/hosting/application_lifetime.h"
#include "platform/hosting/host_options.h"
#include "platform/hosting/hosted_service.h"

namespace boost::asio {
class io_context;
}

namespace tallwick::platform::hosting {

class Host {
 public:
  // `control_context` is run by this host on the thread that calls Run; it must outlive the host
  // and every service added to it.
  explicit Host(boost::asio::io_context& control_context, HostOptions options = {});
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  boost::asio::io_context& Context() noexcept;
  ApplicationLifetime& Lifetime() noexcept;

  // Registers a service; before Run only.
  void AddHostedService(std::shared_ptr<HostedService> service);

  // Runs a start-up step on the control-plane context, before Run, with the stop signals already
  // handled: the step sees a stop through Lifetime().ApplicationStopping(). Rethrows what the
  // step throws.
  void RunUntilComplete(boost::asio::awaitable<void> step);

  // Starts the services, runs until the application is asked to stop, stops the started
  // services, and returns. Once only. If a service fails to start, the services started before
  // it are stopped and the failure is rethrown. If the application was asked to stop before Run,
  // nothing is started and Run returns at once.
  void Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallwick::platform::hosting
