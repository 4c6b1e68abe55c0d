#pragma once

// A token bucket: `capacity` tokens at first, refilled at `per_second` up to the capacity.

#include <algorithm>
#include <chrono>

namespace tallwick::platform::http::http2 {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double capacity, double per_second, Clock::time_point now) noexcept
      : capacity_(capacity), per_second_(per_second), tokens_(capacity), updated_(now) {}

  // Takes one token; false when none is left.
  bool TryTake(Clock::time_point now) noexcept {
    const double elapsed = std::chrono::duration<double>(now - updated_).count();
    tokens_ = std::min(capacity_, tokens_ + std::max(0.0, elapsed) * per_second_);
    updated_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double capacity_;
  double per_second_;
  double tokens_;
  Clock::time_point updated_;
};

}  // namespace tallwick::platform::http::http2
