#pragma once

// Connects a CancellationToken to Asio's per-operation cancellation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>

#include "platform/async/cancellation.h"

namespace tallwick::platform::async {

// While it lives, cancelling the token emits cancellation_type::terminal on the binding's slot.
// The emission is posted to `executor`, which must be the operation's executor and must run its
// handlers one at a time (a single-threaded io_context or a strand). The binding can also pass on
// the cancellation of an enclosing coroutine: give that coroutine's slot as `upstream` (usually
// `(co_await asio::this_coro::cancellation_state).slot()`).
//
// Use one binding per operation and destroy it on the executor after the operation completed:
//
//   CancellationBinding binding(token, executor);
//   co_await timer.async_wait(asio::bind_cancellation_slot(binding.Slot(), asio::use_awaitable));
class CancellationBinding {
 public:
  CancellationBinding(const CancellationToken& token, const boost::asio::any_io_executor& executor,
                      boost::asio::cancellation_slot upstream = {});
  CancellationBinding(const CancellationBinding&) = delete;
  CancellationBinding& operator=(const CancellationBinding&) = delete;
  ~CancellationBinding();

  boost::asio::cancellation_slot Slot() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
  boost::asio::cancellation_slot upstream_;
  CancellationRegistration registration_;
};

}  // namespace tallwick::platform::async
