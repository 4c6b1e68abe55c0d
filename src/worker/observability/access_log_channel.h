#pragma once

// The bounded queue between the access-log middleware, which writes one entry per request from
// every I/O thread, and the shipper, its one reader on the control plane. It holds at most
// `capacity` entries; a write that finds it full drops the oldest entry to make room, so every
// write succeeds. A write never waits and takes no lock: it claims a slot in a lock-free ring and,
// when the reader is waiting, posts the reader's wake-up to the reader's own executor (the writer
// never runs the reader's continuation). Nothing ever completes the channel.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "models/access_log_models.h"
#include "platform/async/cancellation.h"

namespace tallwick::worker::observability {

using AccessLogEntryPtr = std::shared_ptr<const models::AccessLogEntry>;

class AccessLogChannel {
 public:
  static constexpr std::size_t kCapacity = 5000;

  explicit AccessLogChannel(std::size_t capacity = kCapacity);
  ~AccessLogChannel();
  AccessLogChannel(const AccessLogChannel&) = delete;
  AccessLogChannel& operator=(const AccessLogChannel&) = delete;

  // ---- writing end (any thread, any number of writers) ----
  // Queues the entry, dropping the oldest one when the channel is full. Always true.
  bool TryWrite(AccessLogEntryPtr entry) noexcept;

  // ---- reading end (one reader at a time) ----
  // Takes the oldest entry if one is queued.
  bool TryRead(AccessLogEntryPtr& entry) noexcept;
  // Waits until an entry can be read and at least `count` entries (1 to the capacity) are queued.
  // A reader that gathers batches waits for what its batch still lacks, so that writers wake it
  // once per batch rather than once per entry. Throws OperationCanceledError when `cancel` fires
  // first. Reports false only for a completed channel, which never happens.
  boost::asio::awaitable<bool> WaitToReadAsync(platform::async::CancellationToken cancel,
                                               std::size_t count = 1);
  // Waits for and takes the oldest entry. Throws OperationCanceledError when `cancel` fires first.
  boost::asio::awaitable<AccessLogEntryPtr> ReadAsync(platform::async::CancellationToken cancel);

  // The entries queued now (exact only while no writer or reader runs).
  std::size_t Count() const noexcept;
  std::size_t Capacity() const noexcept { return capacity_; }

 private:
  struct Slot;
  struct Waiter;

  bool TryEnqueue(AccessLogEntryPtr& entry) noexcept;
  bool TryDequeue(AccessLogEntryPtr& entry) noexcept;
  // Whether the oldest entry can be read and at least `count` are queued.
  bool Readable(std::size_t count) const noexcept;
  void WakeReader() noexcept;

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> enqueue_position_{0};
  alignas(64) std::atomic<std::uint64_t> dequeue_position_{0};
  // The reader's pending wait, published to writers by a release store and claimed by exactly one
  // of them (or by the reader's own cancellation) with an exchange.
  alignas(64) std::atomic<Waiter*> waiter_{nullptr};
  // How many entries the pending wait asks for; written by the reader before it publishes its
  // waiter, read by writers after they found one.
  std::atomic<std::size_t> wanted_{1};
};

}  // namespace tallwick::worker::observability
