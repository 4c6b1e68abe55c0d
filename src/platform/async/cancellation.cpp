/*
 * Implements shared cancellation state and its handles. CancellationState keeps callbacks in a
 * vector under one mutex. Cancel sets the atomic flag once, then pops and runs callbacks in order
 * with the mutex released, recording the running id so Unregister can wait for it. Tokens and
 * registrations hold the state by shared_ptr, so both outlive the source. A linked source
 * registers, on each parent, a callback holding only a weak_ptr to its own state.
 */
#include "platform/async/cancellation.h"

#include <exception>
#include <utility>

#include "platform/async/cancellation_state.h"
#include "platform/core/errors.h"

namespace tallwick::platform::async {

namespace detail {

std::uint64_t CancellationState::Register(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    // The flag is tested under the mutex, so a concurrent Cancel either finds this callback listed
    // or this call sees the flag. A relaxed load suffices because Cancel stores it under the same
    // mutex.
    if (!cancelled_.load(std::memory_order_relaxed)) {
      const std::uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(callback));
      return id;
    }
  }
  // Runs outside the lock because the callback may register on or cancel this state, which would
  // deadlock on mutex_. Ids start at 1, so 0 means "already ran".
  callback();
  return 0;
}

void CancellationState::Unregister(std::uint64_t id) noexcept {
  std::unique_lock lock(mutex_);
  // Most registrations end in reverse order of their start: search from the back.
  for (auto it = callbacks_.rbegin(); it != callbacks_.rend(); ++it) {
    if (it->first == id) {
      std::function<void()> callback = std::move(it->second);
      callbacks_.erase(std::next(it).base());
      // The callback's captures die outside the lock: they may hold the last reference to
      // something whose destruction registers or cancels.
      lock.unlock();
      return;
    }
  }
  // Already taken by Cancel. Wait for it to finish unless this thread is the one running it
  // (a callback that disposes its own registration).
  if (cancelling_thread_ == std::this_thread::get_id()) return;
  // Cancel resets running_id_ to 0 and notifies after each callback, so this wakes once callback
  // `id` has returned. An id that is not running returns at once.
  callback_finished_.wait(lock, [&] { return running_id_ != id; });
}

void CancellationState::Cancel() {
  std::unique_lock lock(mutex_);
  if (cancelled_.load(std::memory_order_relaxed)) return;
  cancelled_.store(true, std::memory_order_release);
  cancelling_thread_ = std::this_thread::get_id();

  std::exception_ptr first_error;
  while (!callbacks_.empty()) {
    // Taking from the front keeps registration order. The entry leaves the list before it runs, so
    // a concurrent Unregister finds nothing and waits on running_id_.
    auto [id, callback] = std::move(callbacks_.front());
    callbacks_.erase(callbacks_.begin());
    running_id_ = id;
    lock.unlock();
    try {
      callback();
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
    // The callback's captures die before its deregistration may return.
    callback = nullptr;
    lock.lock();
    running_id_ = 0;
    callback_finished_.notify_all();
  }
  cancelling_thread_ = {};
  lock.unlock();
  // Every callback has run by now; exceptions after the first are dropped.
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace detail

CancellationRegistration::CancellationRegistration(std::shared_ptr<detail::CancellationState> state,
                                                   std::uint64_t id) noexcept
    : state_(std::move(state)), id_(id) {}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(
    CancellationRegistration&& other) noexcept {
  if (this != &other) {
    Dispose();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancellationRegistration::~CancellationRegistration() {
  Dispose();
}

void CancellationRegistration::Dispose() noexcept {
  if (state_ && id_ != 0) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

bool CancellationToken::IsCancellationRequested() const noexcept {
  return state_ && state_->IsCancellationRequested();
}

void CancellationToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCanceledError();
}

CancellationRegistration CancellationToken::Register(std::function<void()> callback) const {
  // A default token has no state and can never be cancelled, so nothing is stored.
  if (!state_) return {};
  const std::uint64_t id = state_->Register(std::move(callback));
  if (id == 0) return {};
  return CancellationRegistration(state_, id);
}

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}

CancellationSource::CancellationSource(std::span<const CancellationToken> linked_tokens)
    : CancellationSource() {
  links_.reserve(linked_tokens.size());
  // Weak, so a parent's callback does not keep this source's state alive. links_ disposes the
  // parent registrations when the source dies.
  std::weak_ptr<detail::CancellationState> weak = state_;
  for (const CancellationToken& token : linked_tokens) {
    // A parent that is already cancelled cancels this source right here.
    links_.push_back(token.Register([weak] {
      if (auto state = weak.lock()) state->Cancel();
    }));
  }
}

CancellationSource::~CancellationSource() = default;

bool CancellationSource::IsCancellationRequested() const noexcept {
  return state_ && state_->IsCancellationRequested();
}

void CancellationSource::Cancel() {
  if (state_) state_->Cancel();
}

bool IsOperationCanceled(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const OperationCanceledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tallwick::platform::async
