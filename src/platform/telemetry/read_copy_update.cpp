#include "platform/telemetry/read_copy_update.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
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

int Membarrier(int command) noexcept {
  return static_cast<int>(syscall(SYS_membarrier, command, 0U, 0));
}

// Whether readers may enter a section with a plain store. Set once, before the first reader
// registers, when the kernel lets writers run a barrier on every thread of the process
// (membarrier's private expedited command): the writer's barrier then orders each reader's store
// before its pointer load, which the reader's own store would otherwise have to do with a locked
// instruction on every section.
std::atomic<bool> light_readers{false};

class ReaderRegistry {
 public:
  ReaderRegistry() {
    const int supported = Membarrier(MEMBARRIER_CMD_QUERY);
    expedited_ = supported > 0 && (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
                 Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    light_readers.store(expedited_, std::memory_order_relaxed);
  }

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
    // Every running thread of the process passes a full barrier: a reader whose section began
    // before this point has its odd sequence visible below, and one that begins later loads the
    // pointer published before this call. Once registered the expedited command does not fail;
    // should it, the global one (slower, same guarantee) stands in, and with neither the readers'
    // plain stores cannot be ordered at all.
    if (expedited_ && Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
        Membarrier(MEMBARRIER_CMD_GLOBAL) != 0) {
      std::terminate();
    }
    for (const ReaderSlot* slot : slots_) {
      if (slot == own) continue;
      // Without the expedited barrier, paired with the reader's seq_cst store: either the
      // reader's section shows here as odd, or the reader's later pointer load sees what the
      // writer published before this call.
      const std::uint64_t seen = slot->sequence.load(std::memory_order_seq_cst);
      if ((seen & 1) == 0) continue;
      while (slot->sequence.load(std::memory_order_acquire) == seen)
        std::this_thread::yield();
    }
  }

 private:
  bool expedited_ = false;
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

// The thread's slot once registered: a plain thread-local pointer, so that sections after the
// first skip the registering object's initialisation check.
constinit thread_local ReaderSlot* local_slot = nullptr;

[[gnu::noinline]] ReaderSlot& RegisterLocalSlot() noexcept {
  thread_local ThreadReader reader;
  local_slot = &reader.Slot();
  return reader.Slot();
}

ReaderSlot& LocalSlot() noexcept {
  if (ReaderSlot* slot = local_slot) [[likely]]
    return *slot;
  return RegisterLocalSlot();
}

}  // namespace

ReadSection::ReadSection() noexcept : slot_(&LocalSlot()) {
  if (slot_->depth++ == 0) {
    const std::uint64_t odd = slot_->sequence.load(std::memory_order_relaxed) + 1;
    if (light_readers.load(std::memory_order_relaxed)) [[likely]] {
      slot_->sequence.store(odd, std::memory_order_relaxed);
      // Keeps the compiler from moving the section's loads above the store; the processor's
      // reordering is undone by the writer's process-wide barrier.
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      slot_->sequence.store(odd, std::memory_order_seq_cst);
    }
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
