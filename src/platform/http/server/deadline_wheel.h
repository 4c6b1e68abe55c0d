#pragma once

// The deadlines of one I/O thread's connections on one hashed timing wheel: a connection's
// deadline is an intrusive entry (no allocation, no timer object per connection), and one timer
// per thread ticks while any deadline is pending. A deadline fires at most one tick late. Only
// the wheel's own thread touches it.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace tallwick::platform::http {

class DeadlineWheel;

// A scheduled deadline. Move-only through the owner; unlinks itself when destroyed.
class WheelEntry {
 public:
  WheelEntry() noexcept = default;
  WheelEntry(const WheelEntry&) = delete;
  WheelEntry& operator=(const WheelEntry&) = delete;
  virtual ~WheelEntry();

  bool Scheduled() const noexcept { return wheel_ != nullptr; }
  std::chrono::steady_clock::time_point Due() const noexcept { return due_; }

 protected:
  // Called on the wheel's thread once the entry's time has come; the entry is unscheduled then.
  virtual void OnDue(std::chrono::steady_clock::time_point now) noexcept = 0;

 private:
  friend class DeadlineWheel;
  DeadlineWheel* wheel_ = nullptr;
  WheelEntry* previous_ = nullptr;
  WheelEntry* next_ = nullptr;
  std::chrono::steady_clock::time_point due_{};
  std::uint64_t due_tick_ = 0;
};

class DeadlineWheel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineWheel(const boost::asio::any_io_executor& executor,
                         std::chrono::milliseconds tick = std::chrono::milliseconds(20));
  DeadlineWheel(const DeadlineWheel&) = delete;
  DeadlineWheel& operator=(const DeadlineWheel&) = delete;
  ~DeadlineWheel();

  // Schedules (or moves) `entry` to fire at `due`.
  void Schedule(WheelEntry& entry, Clock::time_point due);
  void Cancel(WheelEntry& entry) noexcept;

  // Drops the timer while its I/O context is still alive; entries can still be cancelled after.
  void Shutdown() noexcept;

 private:
  void Link(WheelEntry& entry) noexcept;
  void StartTicking();
  void Tick();

  struct Timer;
  std::unique_ptr<Timer> timer_;
  const Clock::duration tick_;
  const Clock::time_point origin_;
  std::vector<WheelEntry*> slots_;
  std::uint64_t current_tick_ = 0;  // every tick before this one has been processed
  std::size_t scheduled_ = 0;
  WheelEntry* cursor_ = nullptr;  // the next entry a tick visits
  bool ticking_ = false;
  bool in_tick_ = false;
};

}  // namespace tallwick::platform::http
