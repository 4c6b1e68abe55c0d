#include "worker/observability/access_log_channel.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>

#include "platform/core/errors.h"

namespace tallwick::worker::observability {

// A cell of the ring. Its sequence tells whose turn it is: equal to the position, a writer may
// fill it; one past the position, the reader may empty it. This is Dmitry Vyukov's bounded queue,
// with the capacity not restricted to a power of two.
struct AccessLogChannel::Slot {
  std::atomic<std::uint64_t> sequence{0};
  AccessLogEntryPtr entry;
};

// The reader's suspended wait: where to resume it, and whether it was cancelled.
struct AccessLogChannel::Waiter {
  boost::asio::any_io_executor executor;
  std::function<void()> resume;
  bool cancelled = false;
};

namespace {

// A writer that keeps finding the ring full and empty at once (another thread stopped between
// claiming a cell and filling or emptying it) gives up after this many rounds and drops its own
// entry rather than wait for that thread.
constexpr int kMaxWriteRounds = 64;

// Resumes the waiter on its own executor, never on the calling thread.
void PostResume(auto* waiter) {
  const boost::asio::any_io_executor executor = waiter->executor;
  boost::asio::post(executor, [waiter] {
    // Moved out first: resuming may end the wait's coroutine, and the waiter with it.
    const std::function<void()> resume = std::move(waiter->resume);
    resume();
  });
}

}  // namespace

AccessLogChannel::AccessLogChannel(std::size_t capacity)
    : capacity_(capacity), slots_(std::make_unique<Slot[]>(capacity)) {
  if (capacity == 0) throw platform::ArgumentError("capacity", "The capacity must be positive.");
  for (std::size_t i = 0; i < capacity; ++i)
    slots_[i].sequence.store(i, std::memory_order_relaxed);
}

AccessLogChannel::~AccessLogChannel() = default;

bool AccessLogChannel::TryEnqueue(AccessLogEntryPtr& entry) noexcept {
  std::uint64_t position = enqueue_position_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[position % capacity_];
    const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto difference = static_cast<std::int64_t>(sequence - position);
    if (difference == 0) {
      if (enqueue_position_.compare_exchange_weak(position, position + 1,
                                                  std::memory_order_relaxed)) {
        slot.entry = std::move(entry);
        slot.sequence.store(position + 1, std::memory_order_release);
        return true;
      }
    } else if (difference < 0) {
      return false;  // full
    } else {
      position = enqueue_position_.load(std::memory_order_relaxed);
    }
  }
}

bool AccessLogChannel::TryDequeue(AccessLogEntryPtr& entry) noexcept {
  std::uint64_t position = dequeue_position_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[position % capacity_];
    const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto difference = static_cast<std::int64_t>(sequence - (position + 1));
    if (difference == 0) {
      if (dequeue_position_.compare_exchange_weak(position, position + 1,
                                                  std::memory_order_relaxed)) {
        entry = std::move(slot.entry);
        slot.sequence.store(position + capacity_, std::memory_order_release);
        return true;
      }
    } else if (difference < 0) {
      return false;  // empty
    } else {
      position = dequeue_position_.load(std::memory_order_relaxed);
    }
  }
}

bool AccessLogChannel::TryWrite(AccessLogEntryPtr entry) noexcept {
  for (int round = 0; round < kMaxWriteRounds; ++round) {
    if (TryEnqueue(entry)) {
      WakeReader();
      return true;
    }
    // Full: the oldest entry makes room. It is released here, on the writer's thread.
    AccessLogEntryPtr oldest;
    TryDequeue(oldest);
  }
  return true;
}

bool AccessLogChannel::TryRead(AccessLogEntryPtr& entry) noexcept {
  return TryDequeue(entry);
}

void AccessLogChannel::WakeReader() noexcept {
  // The entry's publication must be ordered before this look, as the reader's publication of
  // its waiter is ordered before its second look at the ring: one of the two sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Cheap when nobody waits: one load. The exchange makes one thread the waiter's only waker.
  if (waiter_.load(std::memory_order_acquire) == nullptr) return;
  // Counted after this write's own claim, with a dequeue position that can only be behind the
  // reader's (which does not move while it waits): never fewer than are really there.
  if (Count() < wanted_.load(std::memory_order_relaxed)) return;
  if (Waiter* waiter = waiter_.exchange(nullptr, std::memory_order_acq_rel)) {
    PostResume(waiter);
  }
}

bool AccessLogChannel::Readable(std::size_t count) const noexcept {
  const std::uint64_t position = dequeue_position_.load(std::memory_order_acquire);
  if (slots_[position % capacity_].sequence.load(std::memory_order_acquire) != position + 1) {
    return false;  // the oldest cell is not filled yet
  }
  return count <= 1 || Count() >= count;
}

boost::asio::awaitable<bool> AccessLogChannel::WaitToReadAsync(
    platform::async::CancellationToken cancel, std::size_t count) {
  count = std::clamp<std::size_t>(count, 1, capacity_);
  const auto readable = [this, count] { return Readable(count); };
  if (readable()) co_return true;
  cancel.ThrowIfCancellationRequested();

  Waiter waiter;
  // A wait abandoned while suspended (its coroutine destroyed) unpublishes its waiter.
  struct Unpublish {
    std::atomic<Waiter*>& slot;
    Waiter* waiter;
    ~Unpublish() { slot.compare_exchange_strong(waiter, nullptr, std::memory_order_acq_rel); }
  } unpublish{waiter_, &waiter};
  std::optional<platform::async::CancellationRegistration> registration;
  // Named, not written inside the co_await expression: g++ 12 destroys such a lambda twice.
  auto initiate = [&](auto handler) {
    // Tracked: a suspended wait counts as outstanding work of its io_context, like any other
    // pending operation, so the context does not run out of work while the reader waits.
    waiter.executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    waiter.resume = [shared] { (*shared)(); };
    // Publish first, then look again: a write that landed before the publication is seen by
    // the second look, one after it sees the waiter (and the count it asks for).
    wanted_.store(count, std::memory_order_relaxed);
    waiter_.store(&waiter, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    registration.emplace(cancel.Register([this] {
      if (Waiter* claimed = waiter_.exchange(nullptr, std::memory_order_acq_rel)) {
        claimed->cancelled = true;
        PostResume(claimed);
      }
    }));
    if (readable()) {
      if (Waiter* claimed = waiter_.exchange(nullptr, std::memory_order_acq_rel)) {
        PostResume(claimed);
      }
    }
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      initiate, boost::asio::use_awaitable);
  registration.reset();
  if (waiter.cancelled) throw platform::OperationCanceledError();
  co_return true;
}

boost::asio::awaitable<AccessLogEntryPtr> AccessLogChannel::ReadAsync(
    platform::async::CancellationToken cancel) {
  for (;;) {
    AccessLogEntryPtr entry;
    if (TryDequeue(entry)) co_return entry;
    co_await WaitToReadAsync(cancel);
  }
}

std::size_t AccessLogChannel::Count() const noexcept {
  const std::uint64_t dequeued = dequeue_position_.load(std::memory_order_acquire);
  const std::uint64_t enqueued = enqueue_position_.load(std::memory_order_acquire);
  if (enqueued <= dequeued) return 0;
  const std::uint64_t count = enqueued - dequeued;
  return count > capacity_ ? capacity_ : static_cast<std::size_t>(count);
}

}  // namespace tallwick::worker::observability
