#include "platform/logging/logger.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/logging/log_record.h"

namespace tallwick::platform::logging::detail {

LoggerState::LoggerState(std::string category_name, std::shared_ptr<const SinkTable> sink_table)
    : category(std::move(category_name)), sinks(std::move(sink_table)) {
  for (auto& level : sink_levels)
    level.store(LogLevel::None, std::memory_order_relaxed);
}

namespace {

// Set once the thread's spare record is destroyed at the thread's exit: a destructor that logs
// after that must not touch it. Trivially destructible, so it can still be read then.
thread_local bool spare_record_gone = false;

// The record a thread rendered last, once no sink holds it any more: the thread's next record is
// rendered into it, so that logging line after line allocates nothing for the records.
struct SpareRecord {
  SpareRecord() = default;
  SpareRecord(const SpareRecord&) = delete;
  SpareRecord& operator=(const SpareRecord&) = delete;
  ~SpareRecord() { spare_record_gone = true; }

  std::shared_ptr<LogRecord> record;
};
thread_local SpareRecord spare_record;

}  // namespace

void Emit(const LoggerState& state, LogLevel level, ExceptionRef exception,
          const MessageTemplateText& text, std::span<const LogArgument> arguments) noexcept {
  static_assert(kMaxSinks <= 32);
  try {
    const SinkTable& table = *state.sinks;
    const std::size_t count = table.count.load(std::memory_order_acquire);
    std::uint32_t targets = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (level >= state.sink_levels[i].load(std::memory_order_relaxed)) targets |= 1U << i;
    }
    if (targets == 0) return;

    // Taken, not shared: a sink that logs while writing renders into a record of its own.
    std::shared_ptr<LogRecord> record = RenderLogRecordInto(
        spare_record_gone ? nullptr : std::move(spare_record.record),
        LogRecordHeader{std::chrono::system_clock::now(), level, state.category, exception}, text,
        arguments);
    while (targets != 0) {
      const auto i = static_cast<std::size_t>(std::countr_zero(targets));
      targets &= targets - 1;
      table.sinks[i]->Write(record);
    }
    // A sink that kept the record (to export it later) may still read it; one that let it go on
    // another thread did so before its release of the count, which the fence orders before any
    // reuse here.
    if (record.use_count() == 1 && WorthReusing(*record) && !spare_record_gone) {
      std::atomic_thread_fence(std::memory_order_acquire);
      spare_record.record = std::move(record);
    }
  } catch (...) {
    // A failure to log (out of memory, a failing sink) must not end the caller's work.
  }
}

}  // namespace tallwick::platform::logging::detail
