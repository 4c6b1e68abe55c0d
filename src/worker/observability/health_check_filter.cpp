/*
 * Decides which request paths count as health probes, and gives the tracer's filter its answer
 * from that.
 */
#include "worker/observability/health_check_filter.h"

#include "platform/core/text.h"

namespace tallwick::worker::observability {

namespace {
constexpr std::string_view kHealth = "/health";
}

// Example: "/HEALTH/live" passes both checks; "/healthz" fails because the character after the
// prefix is 'z', not '/'.
bool IsHealthCheckPath(std::string_view path) noexcept {
  if (!platform::StartsWithIgnoreCase(path, kHealth)) return false;
  return path.size() == kHealth.size() || path[kHealth.size()] == '/';
}

bool RecordsServerSpan(const platform::telemetry::instrumentation::ServerRequestInfo& request) {
  return !IsHealthCheckPath(request.path);
}

}  // namespace tallwick::worker::observability
