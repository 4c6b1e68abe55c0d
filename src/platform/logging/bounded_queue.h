#pragma once

// A bounded lock-free queue for many producers and one consumer (D. Vyukov's bounded queue). A
// push never waits: when the queue is full it fails and leaves the value with the caller.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace tallwick::platform::logging {

template <typename T>
class BoundedMpscQueue {
 public:
  // The capacity is rounded up to a power of two, at least 2.
  explicit BoundedMpscQueue(std::size_t capacity)
      : capacity_(std::bit_ceil(capacity < 2 ? std::size_t{2} : capacity)),
        cells_(std::make_unique<Cell[]>(capacity_)) {
    for (std::size_t i = 0; i < capacity_; ++i)
      cells_[i].sequence.store(i, std::memory_order_relaxed);
  }

  std::size_t Capacity() const noexcept { return capacity_; }

  // Any thread. On failure value is left untouched.
  bool TryPush(T& value) {
    std::size_t position = push_position_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[position & (capacity_ - 1)];
      const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
      const auto difference =
          static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position);
      if (difference == 0) {
        // Sequentially consistent, so that ClaimedNothing orders against it.
        if (push_position_.compare_exchange_weak(position, position + 1, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
          cell.value = std::move(value);
          cell.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (difference < 0) {
        return false;  // full
      } else {
        position = push_position_.load(std::memory_order_relaxed);
      }
    }
  }

  // The consumer thread only. False when the next value has not been published yet.
  bool TryPop(T& out) {
    Cell& cell = cells_[pop_position_ & (capacity_ - 1)];
    if (cell.sequence.load(std::memory_order_acquire) != pop_position_ + 1) return false;
    out = std::move(cell.value);
    cell.value = T();
    cell.sequence.store(pop_position_ + capacity_, std::memory_order_release);
    ++pop_position_;
    popped_.store(pop_position_, std::memory_order_release);
    return true;
  }

  // The consumer thread only: true when no push has claimed a place beyond what was popped. It
  // reads the push position with a sequentially consistent read-modify-write, so a consumer that
  // makes a sequentially consistent store (say, "I am going to sleep") and then finds the queue
  // empty here knows that any producer that claims a place later sees that store.
  bool ClaimedNothing() noexcept {
    return push_position_.fetch_add(0, std::memory_order_seq_cst) == pop_position_;
  }

  // Any thread: how many pushes have claimed a place, and how many values were popped. Every
  // value pushed before a call to PushedCount is among the first PushedCount popped.
  std::size_t PushedCount() const noexcept {
    return push_position_.load(std::memory_order_acquire);
  }
  std::size_t PoppedCount() const noexcept { return popped_.load(std::memory_order_acquire); }

 private:
  struct Cell {
    std::atomic<std::size_t> sequence{0};
    T value{};
  };

  static constexpr std::size_t kCacheLine = 64;

  const std::size_t capacity_;
  const std::unique_ptr<Cell[]> cells_;
  alignas(kCacheLine) std::atomic<std::size_t> push_position_{0};
  alignas(kCacheLine) std::size_t pop_position_ = 0;
  std::atomic<std::size_t> popped_{0};
};

}  // namespace tallwick::platform::logging
