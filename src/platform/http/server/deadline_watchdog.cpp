/*
 * Multiplexes a connection's three deadlines onto one wheel entry. Set moves the entry only when
 * the new deadline is earlier than its current due time, and Clear just forgets a value. OnDue
 * fires every passed deadline and reschedules at the earliest one left.
 */
#include "platform/http/server/deadline_watchdog.h"

#include <algorithm>

namespace tallwick::platform::http {
namespace {
constexpr auto kNever = DeadlineWatchdog::Clock::time_point::max();
}  // namespace

DeadlineWatchdog::DeadlineWatchdog(DeadlineWheel& wheel, DeadlineListener& listener) noexcept
    : wheel_(wheel), listener_(listener) {
  deadlines_.fill(kNever);
}

void DeadlineWatchdog::Set(DeadlineKind kind, Clock::time_point deadline) {
  deadlines_[static_cast<std::size_t>(kind)] = deadline;
  // Example: with the entry due at 10 s, a Read deadline at 5 s reschedules it, while one at 15 s
  // waits until OnDue finds it.
  if (!Scheduled() || deadline < Due()) wheel_.Schedule(*this, deadline);
}

void DeadlineWatchdog::Clear(DeadlineKind kind) noexcept {
  deadlines_[static_cast<std::size_t>(kind)] = kNever;
}

void DeadlineWatchdog::ClearAll() noexcept {
  deadlines_.fill(kNever);
  wheel_.Cancel(*this);
}

void DeadlineWatchdog::OnDue(Clock::time_point now) noexcept {
  for (std::size_t i = 0; i < deadlines_.size(); ++i) {
    if (deadlines_[i] <= now) {
      deadlines_[i] = kNever;
      listener_.OnDeadlinePassed(static_cast<DeadlineKind>(i));
    }
  }
  const Clock::time_point next = *std::min_element(deadlines_.begin(), deadlines_.end());
  // A listener callback may already have called Set and scheduled the entry, so it is only
  // scheduled here when it is not.
  if (next != kNever && !Scheduled()) {
    try {
      wheel_.Schedule(*this, next);
    } catch (...) {
      // Scheduling does not allocate; nothing to do.
    }
  }
}

}  // namespace tallwick::platform::http
