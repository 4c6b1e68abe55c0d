#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "platform/logging/logger.h"

namespace tallwick::platform::hosting {

// What the host does when a background service's ExecuteAsync throws.
enum class BackgroundServiceExceptionBehavior {
  kIgnore,    // report it; the application goes on running
  kStopHost,  // report it and stop the application
};

// Something the host caught and carried on from.
struct HostFault {
  enum class Kind {
    kExecuteFailed,     // a background service's ExecuteAsync threw
    kStopFailed,        // a StopAsync threw
    kStopTimedOut,      // a StopAsync was still running when the shutdown time-out passed
    kUnhandledHandler,  // a handler on the control-plane context threw
  };
  Kind kind;
  std::string service;       // empty for kUnhandledHandler
  std::exception_ptr error;  // null for kStopTimedOut
};

struct HostOptions {
  // The time all services together get to stop. When it passes, the token given to StopAsync
  // fires and the host stops waiting.
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(30);
  // Stop the application on SIGTERM and SIGINT while the host runs.
  bool handle_signals = true;
  BackgroundServiceExceptionBehavior background_service_exception_behavior =
      BackgroundServiceExceptionBehavior::kIgnore;
  // Lifetime lines at Information, faults at Warning and Error.
  platform::logging::Logger logger;
  // Also receives every fault. Without it and without a logger, faults go to stderr.
  std::function<void(const HostFault&)> on_fault;
};

}  // namespace tallwick::platform::hosting
