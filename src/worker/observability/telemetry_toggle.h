#pragma once

// The one switch that the controller's forwarding setting turns: the telemetry pipeline writes it
// when it reconfigures, and the log processor reads it for every log record (a relaxed load; a
// record that ends while the value changes may fall on either side).

#include <atomic>

namespace tallwick::worker::observability {

class TelemetryToggle {
 public:
  bool Enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }
  void SetEnabled(bool enabled) noexcept { enabled_.store(enabled, std::memory_order_relaxed); }

 private:
  std::atomic<bool> enabled_{false};
};

}  // namespace tallwick::worker::observability
