#include "platform/async/async_event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

namespace tallwick::platform::async {

AsyncEvent::AsyncEvent(const boost::asio::any_io_executor& executor)
    : timer_(executor, std::chrono::steady_clock::time_point::max()) {}

void AsyncEvent::Set() noexcept {
  set_ = true;
  if (waiting_) timer_.cancel();
}

boost::asio::awaitable<void> AsyncEvent::WaitAsync() {
  while (!set_) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
    waiting_ = true;
    auto [error] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    waiting_ = false;
    // Only Set() cancels the timer, and it sets the flag first: an abort without the flag is
    // the cancellation of the awaiting coroutine.
    if (!set_ && error == boost::asio::error::operation_aborted) {
      throw boost::system::system_error(error);
    }
  }
  set_ = false;
}

boost::asio::awaitable<void> TaskTracker::WaitIdleAsync() {
  while (running_ > 0) {
    co_await idle_.WaitAsync();
  }
}

}  // namespace tallwick::platform::async
