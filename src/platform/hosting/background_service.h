#pragma once

// The usual shape of a background task: one long-running ExecuteAsync loop that starts with the
// host and ends when its stopping token fires.

#include <exception>
#include <functional>
#include <memory>

#include "platform/hosting/hosted_service.h"

namespace tallwick::platform::hosting {

class BackgroundService : public HostedService {
 public:
  BackgroundService();
  ~BackgroundService() override;

  // Launches ExecuteAsync on the current executor: it runs up to its first suspension, then
  // StartAsync returns and the loop goes on in the background. The stopping token passed to
  // ExecuteAsync is also cancelled by `cancellation`.
  boost::asio::awaitable<void> StartAsync(async::CancellationToken cancellation) override;
  // Cancels the stopping token, then waits until ExecuteAsync has finished or `cancellation`
  // fires, whichever comes first.
  boost::asio::awaitable<void> StopAsync(async::CancellationToken cancellation) override;

  // Receives an exception that escaped ExecuteAsync. An OperationCanceledError thrown after the
  // stopping token fired is the normal way out of the loop and is not reported. Applies from the
  // next StartAsync; the host installs its own handler when the service is added.
  void SetFaultHandler(std::function<void(std::exception_ptr)> handler);

 protected:
  virtual boost::asio::awaitable<void> ExecuteAsync(async::CancellationToken stopping_token) = 0;

 private:
  struct Execution;
  std::shared_ptr<Execution> execution_;
  std::function<void(std::exception_ptr)> fault_handler_;
};

}  // namespace tallwick::platform::hosting
