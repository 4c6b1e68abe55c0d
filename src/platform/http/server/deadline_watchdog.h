#pragma once

// A connection's deadlines: the current phase (TLS handshake, request headers, keep-alive idle,
// closing), and the minimum data rates of reading and writing. They share one entry on the
// thread's deadline wheel, at the earliest of them. Setting a deadline costs a few stores (and
// a relink when it moves earlier); a deadline moved later or cleared is noticed lazily, when the
// entry comes due.

#include <array>
#include <chrono>
#include <cstdint>

#include "platform/http/server/deadline_wheel.h"

namespace tallwick::platform::http {

enum class DeadlineKind : std::uint8_t { Phase, Read, Write };

class DeadlineListener {
 public:
  // Called on the connection's thread when a deadline has passed; it is cleared by then.
  virtual void OnDeadlinePassed(DeadlineKind kind) noexcept = 0;

 protected:
  virtual ~DeadlineListener() = default;
};

class DeadlineWatchdog final : private WheelEntry {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineWatchdog(DeadlineWheel& wheel, DeadlineListener& listener) noexcept;

  void Set(DeadlineKind kind, Clock::time_point deadline);
  void Clear(DeadlineKind kind) noexcept;
  void ClearAll() noexcept;

 private:
  void OnDue(Clock::time_point now) noexcept override;

  DeadlineWheel& wheel_;
  DeadlineListener& listener_;
  std::array<Clock::time_point, 3> deadlines_;
};

}  // namespace tallwick::platform::http
