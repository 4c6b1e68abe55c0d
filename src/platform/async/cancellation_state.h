#pragma once

// Shared state behind a CancellationSource and its tokens. Internal to the async library.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tallwick::platform::async::detail {

class CancellationState {
 public:
  bool IsCancellationRequested() const noexcept {
    return cancelled_.load(std::memory_order_acquire);
  }

  // Returns the registration id, or 0 when the callback already ran because cancellation had
  // been requested before.
  std::uint64_t Register(std::function<void()> callback);
  // Removes a callback; waits while it is running on another thread.
  void Unregister(std::uint64_t id) noexcept;
  void Cancel();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable callback_finished_;
  // In registration order (ids increase). A vector: registrations come and go with every
  // operation, and a vector keeps its room where a map would allocate a node each time.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_id_ = 0;
  std::thread::id cancelling_thread_;
};

}  // namespace tallwick::platform::async::detail
