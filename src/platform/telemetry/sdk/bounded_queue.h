#pragma once

// A fixed-capacity multi-producer queue that takes no lock: producers on I/O threads never wait
// for each other nor for the consumer (a full queue refuses the item). After D. Vyukov's bounded
// queue: each cell carries a sequence number that tells producers and the consumer whose turn
// the cell is.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace tallwick::platform::telemetry::sdk {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), cells_(std::make_unique<Cell[]>(capacity_)) {
    for (std::size_t i = 0; i < capacity_; ++i)
      cells_[i].sequence.store(i, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t Capacity() const noexcept { return capacity_; }

  // False when the queue is full; the item is then left as it was.
  bool TryPush(T& item) noexcept(std::is_nothrow_move_assignable_v<T>) {
    std::uint64_t position = enqueue_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[position % capacity_];
      const std::uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
      const auto difference = static_cast<std::int64_t>(sequence - position);
      if (difference == 0) {
        if (enqueue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          cell.value = std::move(item);
          cell.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (difference < 0) {
        return false;
      } else {
        position = enqueue_.load(std::memory_order_relaxed);
      }
    }
  }

  // Hands the oldest item to `take` (as T&&, which must not throw) and frees its cell; false
  // when the queue is empty. What `take` leaves of the item (a moved-from value) stays in the
  // cell until a producer assigns over it.
  template <typename Take>
  requires std::is_nothrow_invocable_v<Take&, T&&>
  bool TryPop(Take&& take) noexcept {
    std::uint64_t position = dequeue_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[position % capacity_];
      const std::uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
      const auto difference = static_cast<std::int64_t>(sequence - (position + 1));
      if (difference == 0) {
        if (dequeue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          take(std::move(cell.value));
          cell.sequence.store(position + capacity_, std::memory_order_release);
          return true;
        }
      } else if (difference < 0) {
        return false;
      } else {
        position = dequeue_.load(std::memory_order_relaxed);
      }
    }
  }

  // Approximate while producers or the consumer run.
  std::size_t Size() const noexcept {
    const std::uint64_t head = dequeue_.load(std::memory_order_relaxed);
    const std::uint64_t tail = enqueue_.load(std::memory_order_relaxed);
    return tail > head ? static_cast<std::size_t>(tail - head) : 0;
  }

 private:
  struct Cell {
    std::atomic<std::uint64_t> sequence{0};
    T value{};
  };

  const std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::uint64_t> enqueue_{0};
  alignas(64) std::atomic<std::uint64_t> dequeue_{0};
};

}  // namespace tallwick::platform::telemetry::sdk
