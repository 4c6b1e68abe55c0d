#pragma once

// The instrumentation scope of each activity source a tracer provider listens to, kept for the
// provider's life so that its spans carry views of the source's name and version instead of
// copies of them. Filled when the listener takes a source on (rarely, under the registry's lock);
// read when a span stops (often, on any thread) without a lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/telemetry/activity_source.h"
#include "platform/telemetry/export_data.h"

namespace tallwick::platform::telemetry::sdk {

class SourceScopes {
 public:
  // Keeps the scope of `source` (a source made later at the same address replaces it).
  void Add(const ActivitySource& source);
  // The scope of `source`: views of the kept one, or copies when it was not kept (more sources
  // than kMaxKept).
  InstrumentationScope Of(const ActivitySource& source) const;

  static constexpr std::size_t kMaxKept = 64;

 private:
  struct Slot {
    std::atomic<const ActivitySource*> source{nullptr};
    std::atomic<const InstrumentationScope*> scope{nullptr};
  };

  std::mutex mutex_;
  // Never shrinks: a span's views stay valid for the provider's life.
  std::deque<InstrumentationScope> kept_;
  std::array<Slot, kMaxKept> slots_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace tallwick::platform::telemetry::sdk
