#pragma once

// Read-copy-update for the telemetry hot path. Readers (a measurement, a span start) enter a
// ReadSection and load a published pointer; they never lock and only write to a per-thread slot.
// A writer (a listener coming or going) publishes a new immutable object, waits until every
// reader that may still see the old one has left its section, then frees the old one. Writers
// are rare and may block briefly; readers never wait, except that a thread's very first section
// registers its slot under a mutex.

#include <atomic>
#include <memory>

namespace tallwick::platform::telemetry::detail {

struct ReaderSlot;

class ReadSection {
 public:
  ReadSection() noexcept;
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;
  ~ReadSection();

 private:
  ReaderSlot* slot_;
};

// Waits until every read section that began before this call has ended. Must not be called from
// inside a read section (throws InvalidOperationError): a listener callback cannot remove a
// listener.
void WaitForReaders();

// Loads a published pointer inside a read section.
template <typename T>
const T* ReadPublished(const std::atomic<const T*>& target) noexcept {
  return target.load(std::memory_order_seq_cst);
}

// Publishes `next` and hands back the previous object, which readers may still use until the
// next WaitForReaders returns.
template <typename T>
std::unique_ptr<const T> Exchange(std::atomic<const T*>& target, std::unique_ptr<const T> next) {
  return std::unique_ptr<const T>(target.exchange(next.release(), std::memory_order_seq_cst));
}

// Makes sure the reader registry outlives objects that wait for readers in their destructors.
void EnsureReaderRegistry();

}  // namespace tallwick::platform::telemetry::detail
