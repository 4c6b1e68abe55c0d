#include "platform/telemetry/read_copy_update.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/errors.h"

namespace tallwick::platform::telemetry::detail {

// One per thread. `sequence` is odd while the thread is inside a read section; only its thread
// writes it. `depth` counts nested sections and is private to the thread.
struct ReaderSlot {
  std::atomic<std::uint64_t> sequence{0};
  std::uint32_t depth = 0;
};

namespace {

class ReaderRegistry {
 public:
  void Add(ReaderSlot* slot) {
    std::lock_guard lock(mutex_);
    slots_.push_back(slot);
  }
  void Remove(ReaderSlot* slot) {
    std::lock_guard lock(mutex_);
    slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
  }
  void WaitForReaders(const ReaderSlot* own) {
    std::lock_guard lock(mutex_);
    for (const ReaderSlot* slot : slots_) {
      if (slot == own) continue;
      // Paired with the reader's seq_cst store: either the reader's section shows here as odd,
      // or the reader's later pointer load sees what the writer published before this call.
      const std::uint64_t seen = slot->sequence.load(std::memory_order_seq_cst);
      if ((seen & 1) == 0) continue;
      while (slot->sequence.load(std::memory_order_acquire) == seen)
        std::this_thread::yield();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<const ReaderSlot*> slots_;
};

ReaderRegistry& Registry() {
  static ReaderRegistry registry;
  return registry;
}

// Registers the thread's slot on first use and removes it when the thread ends.
class ThreadReader {
 public:
  ThreadReader() { Registry().Add(&slot_); }
  ~ThreadReader() { Registry().Remove(&slot_); }
  ReaderSlot& Slot() noexcept { return slot_; }

 private:
  ReaderSlot slot_;
};

ReaderSlot& LocalSlot() noexcept {
  thread_local ThreadReader reader;
  return reader.Slot();
}

}  // namespace

ReadSection::ReadSection() noexcept : slot_(&LocalSlot()) {
  if (slot_->depth++ == 0) {
    slot_->sequence.store(slot_->sequence.load(std::memory_order_relaxed) + 1,
                          std::memory_order_seq_cst);
  }
}

ReadSection::~ReadSection() {
  if (--slot_->depth == 0) {
    slot_->sequence.store(slot_->sequence.load(std::memory_order_relaxed) + 1,
                          std::memory_order_release);
  }
}

void WaitForReaders() {
  ReaderSlot& own = LocalSlot();
  if (own.depth != 0) {
    throw InvalidOperationError("A telemetry listener cannot be changed from inside a callback.");
  }
  Registry().WaitForReaders(&own);
}

void EnsureReaderRegistry() {
  Registry();
}

}  // namespace tallwick::platform::telemetry::detail
