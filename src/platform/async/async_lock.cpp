#include "platform/async/async_lock.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "platform/core/errors.h"

namespace tallwick::platform::async {

// A waiting coroutine sleeps on its timer; a hand-over or its cancellation moves the timer's
// expiry into the past on the waiter's own executor, which ends a wait in progress and lets a wait
// not yet begun complete at once.
struct AsyncLock::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& executor)
      : timer(executor, std::chrono::steady_clock::time_point::max()) {}

  static void Wake(const std::shared_ptr<Waiter>& waiter) {
    boost::asio::post(waiter->timer.get_executor(), [waiter] {
      waiter->timer.expires_at(std::chrono::steady_clock::time_point::min());
    });
  }

  boost::asio::steady_timer timer;
  bool granted = false;  // under the lock's mutex
};

AsyncLock::~AsyncLock() = default;

boost::asio::awaitable<AsyncLock::Releaser> AsyncLock::AcquireAsync(CancellationToken token) {
  token.ThrowIfCancellationRequested();
  const auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    const std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      co_return Releaser(this);
    }
    waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
  }
  const CancellationRegistration registration = token.Register([waiter] { Waiter::Wake(waiter); });
  for (;;) {
    bool aborted = false;
    try {
      co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    } catch (const boost::system::system_error&) {
      aborted = true;  // the awaiting coroutine was cancelled
    }
    const boost::asio::cancellation_state state =
        co_await boost::asio::this_coro::cancellation_state;
    aborted = aborted || state.cancelled() != boost::asio::cancellation_type::none;
    bool hand_on = false;
    {
      const std::lock_guard lock(mutex_);
      if (waiter->granted) {
        if (!aborted) co_return Releaser(this);
        hand_on = true;
      } else if (aborted || token.IsCancellationRequested()) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
        throw OperationCanceledError();
      }
    }
    if (hand_on) {
      // Handed over just as the coroutine was cancelled: pass the slot on.
      Release();
      throw OperationCanceledError();
    }
  }
}

void AsyncLock::Release() noexcept {
  std::shared_ptr<Waiter> next;
  {
    const std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  Waiter::Wake(next);
}

}  // namespace tallwick::platform::async
