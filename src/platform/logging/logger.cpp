#include "platform/logging/logger.h"

#include <bit>
#include <chrono>
#include <cstdint>

#include "platform/logging/log_record.h"

namespace tallwick::platform::logging::detail {

LoggerState::LoggerState(std::string category_name, std::shared_ptr<const SinkTable> sink_table)
    : category(std::move(category_name)), sinks(std::move(sink_table)) {
  for (auto& level : sink_levels)
    level.store(LogLevel::None, std::memory_order_relaxed);
}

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

    auto record = RenderLogRecord(
        LogRecordHeader{std::chrono::system_clock::now(), level, state.category, exception}, text,
        arguments);
    while (targets != 0) {
      const auto i = static_cast<std::size_t>(std::countr_zero(targets));
      targets &= targets - 1;
      if (targets == 0) {
        table.sinks[i]->Write(std::move(record));
      } else {
        table.sinks[i]->Write(record);
      }
    }
  } catch (...) {
    // A failure to log (out of memory, a failing sink) must not end the caller's work.
  }
}

}  // namespace tallwick::platform::logging::detail
