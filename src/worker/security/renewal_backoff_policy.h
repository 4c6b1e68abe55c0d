#pragma once

// How soon a failed certificate renewal is retried, and how loudly the failure is logged as the
// certificate nears its expiry.

#include <cstdint>

#include "platform/core/time_span.h"

namespace tallwick::worker::security {

enum class RenewalSeverity {
  Normal = 0,
  Warning = 1,
  Error = 2,
  Expired = 3,
};

class RenewalBackoffPolicy {
 public:
  RenewalBackoffPolicy() = delete;

  // After `failures` failed attempts in a row: 60 s doubling with each further failure, at most a
  // sixteenth of the remaining lifetime (that bound raised to 60 s, then lowered to the poll
  // interval); 60 s once expired; the poll interval when there was no failure.
  static platform::TimeSpan ComputeNextDelay(platform::TimeSpan remaining,
                                             platform::TimeSpan poll_interval,
                                             std::int32_t failures);

  // Expired at or below zero, else Error within the error threshold, else Warning within the warn
  // threshold, else Normal (all bounds inclusive).
  static RenewalSeverity ClassifySeverity(platform::TimeSpan remaining,
                                          platform::TimeSpan warn_threshold,
                                          platform::TimeSpan error_threshold);
};

}  // namespace tallwick::worker::security
