#pragma once

// The application's three moments, as cancellation tokens that fire once each, and the one way
// to ask it to stop.

#include "platform/async/cancellation.h"

namespace tallwick::platform::hosting {

class Host;

class ApplicationLifetime {
 public:
  ApplicationLifetime() = default;
  ApplicationLifetime(const ApplicationLifetime&) = delete;
  ApplicationLifetime& operator=(const ApplicationLifetime&) = delete;

  // Fires when every hosted service has started.
  async::CancellationToken ApplicationStarted() const noexcept { return started_.Token(); }
  // Fires when the application is asked to stop: before any service is stopped.
  async::CancellationToken ApplicationStopping() const noexcept { return stopping_.Token(); }
  // Fires when every started service has been stopped.
  async::CancellationToken ApplicationStopped() const noexcept { return stopped_.Token(); }

  // Asks the application to stop. Safe from any thread and more than once; the stopping
  // callbacks run on the calling thread, the first time.
  void StopApplication() { stopping_.Cancel(); }

 private:
  friend class Host;
  void NotifyStarted() { started_.Cancel(); }
  void NotifyStopped() { stopped_.Cancel(); }

  async::CancellationSource started_;
  async::CancellationSource stopping_;
  async::CancellationSource stopped_;
};

}  // namespace tallwick::platform::hosting
