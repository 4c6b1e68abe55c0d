/*
 * Keeps credit as a double that starts full. BeginWait turns the credit into a deadline, EndWait
 * charges the wait's length and credits its bytes, and Add credits bytes alone, each capped at
 * capacity.
 */
#include "platform/http/server/min_data_rate.h"

#include <algorithm>

namespace tallwick::platform::http {

MinDataRate::MinDataRate(double bytes_per_second, std::chrono::milliseconds grace) noexcept
    : rate_(bytes_per_second),
      capacity_(bytes_per_second * std::chrono::duration<double>(grace).count()),
      credit_(capacity_) {}

MinDataRate::Clock::time_point MinDataRate::BeginWait(Clock::time_point now) noexcept {
  wait_started_ = now;
  if (rate_ <= 0) return Clock::time_point::max();
  // Credit below zero gives a deadline of now. At 1000 B/s with 2000 bytes of credit, the deadline
  // is now plus 2 s.
  const double seconds = std::max(credit_, 0.0) / rate_;
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void MinDataRate::EndWait(Clock::time_point now, std::size_t bytes) noexcept {
  if (rate_ <= 0) return;
  const double waited = std::chrono::duration<double>(now - wait_started_).count();
  credit_ = std::min(capacity_, credit_ - waited * rate_ + static_cast<double>(bytes));
}

void MinDataRate::Add(std::size_t bytes) noexcept {
  if (rate_ <= 0) return;
  credit_ = std::min(capacity_, credit_ + static_cast<double>(bytes));
}

}  // namespace tallwick::platform::http
