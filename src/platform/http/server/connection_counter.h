#pragma once

// Counts live connections of one kind (all, or upgraded) across every I/O thread with one atomic,
// and refuses a new one past the limit.

#include <atomic>
#include <cstddef>

namespace tallwick::platform::http {

class ConnectionCounter;

// One counted connection; releases its place when destroyed. Move-only.
class ConnectionSlot {
 public:
  ConnectionSlot() noexcept = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept : counter_(other.counter_) {
    other.counter_ = nullptr;
  }
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { Release(); }

  explicit operator bool() const noexcept { return counter_ != nullptr; }
  void Release() noexcept;

 private:
  friend class ConnectionCounter;
  explicit ConnectionSlot(ConnectionCounter* counter) noexcept : counter_(counter) {}
  ConnectionCounter* counter_ = nullptr;
};

class ConnectionCounter {
 public:
  explicit ConnectionCounter(std::size_t limit) noexcept : limit_(limit) {}
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;

  // A slot while fewer than `limit` are taken, else an empty slot. The counter must outlive it.
  ConnectionSlot TryAcquire() noexcept;
  std::size_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  friend class ConnectionSlot;
  const std::size_t limit_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace tallwick::platform::http
