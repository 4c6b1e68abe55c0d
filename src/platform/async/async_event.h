#pragma once

// A single-waiter, auto-reset event for coroutines on one executor: Set() wakes the coroutine
// waiting in WaitAsync(), or lets the next WaitAsync() return at once. Not thread-safe; every call
// happens on the executor the event was made for.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tallwick::platform::async {

class AsyncEvent {
 public:
  explicit AsyncEvent(const boost::asio::any_io_executor& executor);
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  void Set() noexcept;
  bool IsSet() const noexcept { return set_; }

  // Returns once the event is set, and resets it. When the awaiting coroutine is cancelled first,
  // throws boost::system::system_error (operation_aborted) and leaves the event as it was.
  boost::asio::awaitable<void> WaitAsync();

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
  bool waiting_ = false;
};

// Counts running tasks (coroutines) so their owner can wait until every one has ended.
class TaskTracker {
 public:
  explicit TaskTracker(const boost::asio::any_io_executor& executor) : idle_(executor) {}

  void Started() noexcept { ++running_; }
  void Finished() noexcept {
    if (--running_ == 0) idle_.Set();
  }
  std::size_t Running() const noexcept { return running_; }

  // Returns when no task runs. Throws like AsyncEvent::WaitAsync when cancelled.
  boost::asio::awaitable<void> WaitIdleAsync();

 private:
  std::size_t running_ = 0;
  AsyncEvent idle_;
};

}  // namespace tallwick::platform::async
