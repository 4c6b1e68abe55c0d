/*
 * Pure, stateless arithmetic on the remaining certificate lifetime, used to pace renewal retries
 * and to grade how serious a failure is.
 */
#include "worker/security/renewal_backoff_policy.h"

#include <algorithm>

namespace tallwick::worker::security {

using platform::TimeSpan;

// Worked case: with 8 h remaining, a 1 h poll interval and 4 failures, the cap is 8 h / 16 = 30
// min. The delay goes 60, 120, 240, 480 s, so the result is 8 min.
TimeSpan RenewalBackoffPolicy::ComputeNextDelay(TimeSpan remaining, TimeSpan poll_interval,
                                                std::int32_t failures) {
  const TimeSpan minimum = TimeSpan::FromSeconds(60);
  if (failures <= 0) return poll_interval;
  if (remaining <= TimeSpan()) return minimum;
  // Raised first, then lowered: a poll interval under 60 s wins.
  TimeSpan cap = TimeSpan::FromTicks(remaining.Ticks() / 16);
  if (cap < minimum) cap = minimum;
  if (cap > poll_interval) cap = poll_interval;
  TimeSpan delay = minimum;
  // The loop stops as soon as the delay reaches the cap, so a large failure count cannot overflow
  // the TimeSpan by doubling.
  for (std::int32_t i = 1; i < failures && delay < cap; ++i)
    delay = delay + delay;
  return std::min(delay, cap);
}

RenewalSeverity RenewalBackoffPolicy::ClassifySeverity(TimeSpan remaining, TimeSpan warn_threshold,
                                                       TimeSpan error_threshold) {
  if (remaining <= TimeSpan()) return RenewalSeverity::Expired;
  if (remaining <= error_threshold) return RenewalSeverity::Error;
  if (remaining <= warn_threshold) return RenewalSeverity::Warning;
  return RenewalSeverity::Normal;
}

}  // namespace tallwick::worker::security
