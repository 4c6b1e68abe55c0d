#pragma once

// An asynchronous lock with one slot: coroutines wait for it in arrival order without blocking
// their thread, and a wait ends early when its cancellation token fires.
//
//   const AsyncLock::Releaser held = co_await lock.AcquireAsync(token);
//   ...  // released when `held` goes out of scope, on every path

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/async/cancellation.h"

namespace tallwick::platform::async {

class AsyncLock {
 public:
  // Holds the slot until destroyed.
  class [[nodiscard]] Releaser {
   public:
    Releaser(Releaser&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Releaser& operator=(Releaser&&) = delete;
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;
    ~Releaser() {
      if (lock_ != nullptr) lock_->Release();
    }

   private:
    friend class AsyncLock;
    explicit Releaser(AsyncLock* lock) noexcept : lock_(lock) {}
    AsyncLock* lock_;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock();

  // Takes the slot, waiting for it when it is held. Throws OperationCanceledError when `token` is
  // cancelled (or the awaiting coroutine is) before the slot was handed over. The awaiting
  // coroutine's executor must run one handler at a time (an io_context with one thread, or a
  // strand). Callable from any thread.
  boost::asio::awaitable<Releaser> AcquireAsync(CancellationToken token);

 private:
  struct Waiter;
  void Release() noexcept;

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tallwick::platform::async
