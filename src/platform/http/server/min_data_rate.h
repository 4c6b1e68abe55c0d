#pragma once

// The minimum data rate of one direction of a connection, as a token bucket over the time spent
// waiting for the peer: every second of waiting costs `bytes_per_second` bytes of credit, every
// byte that moves earns one back, and the credit never exceeds `grace` worth of bytes. A peer
// that keeps up never runs out; one that stalls has `grace` before it is too slow, and one that
// trickles runs out in proportion to how far below the rate it stays. Time the server spends on
// other work (the application thinking, nothing to send) is not counted.

#include <chrono>
#include <cstddef>

namespace tallwick::platform::http {

class MinDataRate {
 public:
  using Clock = std::chrono::steady_clock;

  // A rate of zero or less never expires.
  MinDataRate(double bytes_per_second, std::chrono::milliseconds grace) noexcept;

  // A wait for the peer begins at `now`; returns when it becomes too slow unless bytes move.
  Clock::time_point BeginWait(Clock::time_point now) noexcept;
  // The wait that began with BeginWait ended at `now`, having moved `bytes`.
  void EndWait(Clock::time_point now, std::size_t bytes) noexcept;
  // Bytes that moved without waiting.
  void Add(std::size_t bytes) noexcept;

  double Credit() const noexcept { return credit_; }

 private:
  double rate_;
  double capacity_;
  double credit_;
  Clock::time_point wait_started_{};
};

}  // namespace tallwick::platform::http
