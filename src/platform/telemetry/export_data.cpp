/*
 * Converts a system-clock time to nanoseconds since the Unix epoch, clamping earlier times to
 * zero.
 */
#include "platform/telemetry/export_data.h"

namespace tallwick::platform::telemetry {

std::uint64_t ToUnixNanos(std::chrono::system_clock::time_point time) noexcept {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

}  // namespace tallwick::platform::telemetry
