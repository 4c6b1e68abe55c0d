#pragma once

// The minimum data rate of one direction of one stream (the request body, or the response), on
// the server's common MinDataRate model: only time spent waiting for the peer counts, and every
// byte that moves earns credit back. A wait may be long (one large write taken in many frames),
// so bytes that move during a wait settle it and start the next one.

#include <chrono>
#include <cstddef>

#include "platform/http/server/min_data_rate.h"

namespace tallwick::platform::http::http2 {

class StreamDataRate {
 public:
  using Clock = MinDataRate::Clock;

  StreamDataRate(double bytes_per_second, std::chrono::milliseconds grace) noexcept
      : rate_(bytes_per_second, grace) {}

  void BeginWait(Clock::time_point now) noexcept {
    if (waiting_) return;
    waiting_ = true;
    deadline_ = rate_.BeginWait(now);
  }
  void EndWait(Clock::time_point now) noexcept {
    if (!waiting_) return;
    waiting_ = false;
    rate_.EndWait(now, 0);
  }
  void Moved(Clock::time_point now, std::size_t bytes) noexcept {
    if (!waiting_) {
      rate_.Add(bytes);
      return;
    }
    rate_.EndWait(now, bytes);
    deadline_ = rate_.BeginWait(now);
  }
  // A wait in progress has outlasted the peer's credit.
  bool TooSlow(Clock::time_point now) const noexcept { return waiting_ && now >= deadline_; }

 private:
  MinDataRate rate_;
  bool waiting_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace tallwick::platform::http::http2
