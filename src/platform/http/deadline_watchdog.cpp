/*
 * Keeps one deadline per kind and a single steady_timer armed for the earliest deadline it was
 * asked to wait for. Set re-arms only when the new deadline is earlier. When the timer fires, each
 * passed deadline is cleared and reported, and then the timer is armed for the earliest one left.
 * A shared Link lets a queued completion see that the watchdog is gone or that a later Arm has
 * replaced its wait.
 */
#include "platform/http/deadline_watchdog.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

namespace tallwick::platform::http {

namespace {
// Marks an unset kind and an unarmed timer; min_element yields it only when no deadline is
// pending.
constexpr auto kNever = DeadlineWatchdog::Clock::time_point::max();
constexpr std::size_t kKinds = 3;
}  // namespace

struct DeadlineWatchdog::Impl {
  // Shared with the pending wait, whose completion may be queued when the watchdog goes away.
  struct Link {
    Impl* owner = nullptr;
    std::uint64_t generation = 0;
  };

  Impl(const boost::asio::any_io_executor& executor, DeadlineListener& l)
      : timer(executor), listener(l), link(std::make_shared<Link>()) {
    link->owner = this;
    deadlines.fill(kNever);
  }

  void Arm(Clock::time_point at) {
    armed = at;
    timer.expires_at(at);  // cancels the wait for the previous instant
    const std::uint64_t generation = ++link->generation;
    timer.async_wait([link = link, generation](const boost::system::error_code& error) {
      // Ignores cancellation errors, a destroyed watchdog, and a wait that a later Arm has
      // replaced.
      if (error || link->owner == nullptr || link->generation != generation) return;
      link->owner->OnTimer();
    });
  }

  void OnTimer() {
    armed = kNever;
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < kKinds; ++i) {
      if (deadlines[i] <= now) {
        deadlines[i] = kNever;
        listener.OnDeadlinePassed(static_cast<DeadlineKind>(i));
        if (link->owner == nullptr) return;
      }
    }
    const Clock::time_point next = *std::min_element(deadlines.begin(), deadlines.end());
    // armed was reset to kNever above, so any deadline still pending re-arms the timer.
    if (next != kNever && next < armed) Arm(next);
  }

  boost::asio::steady_timer timer;
  DeadlineListener& listener;
  std::shared_ptr<Link> link;
  std::array<Clock::time_point, kKinds> deadlines;
  Clock::time_point armed = kNever;
};

DeadlineWatchdog::DeadlineWatchdog(const boost::asio::any_io_executor& executor,
                                   DeadlineListener& listener)
    : impl_(std::make_unique<Impl>(executor, listener)) {}

DeadlineWatchdog::~DeadlineWatchdog() {
  impl_->link->owner = nullptr;
}

void DeadlineWatchdog::Set(DeadlineKind kind, Clock::time_point deadline) {
  impl_->deadlines[static_cast<std::size_t>(kind)] = deadline;
  if (deadline < impl_->armed) impl_->Arm(deadline);
}

void DeadlineWatchdog::Clear(DeadlineKind kind) noexcept {
  // The timer stays armed; when it fires it finds this kind at kNever and skips it.
  impl_->deadlines[static_cast<std::size_t>(kind)] = kNever;
}

void DeadlineWatchdog::ClearAll() noexcept {
  impl_->deadlines.fill(kNever);
}

}  // namespace tallwick::platform::http
