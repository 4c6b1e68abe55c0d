#pragma once

// Loggers: one per category, made by a LoggerFactory. A log call checks the logger's cached
// minimum level first (one relaxed atomic load), so a call below it costs a few nanoseconds and
// never evaluates the template or touches the arguments. An enabled call renders the record on the
// calling thread and hands it to the sinks, which must not block.
//
//   Logger logger = factory.CreateLogger("Tallwick.Worker.Host.WorkerBootstrapResolver");
//   logger.LogInformation("Loaded worker identity from {Path}; controller={Url}.", path, url);
//   logger.LogError(error, "Worker certificate at {Path} could not be read; treating as missing.",
//                   path);
//
// Templates are string literals (parsed once, see message_template.h); a template built at run
// time is passed as MessageTemplateText::Runtime(text). Logging never throws.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/logging/exception_info.h"
#include "platform/logging/log_argument.h"
#include "platform/logging/log_level.h"
#include "platform/logging/log_sink.h"
#include "platform/logging/message_template.h"

namespace tallwick::platform::logging {

namespace detail {

inline constexpr std::size_t kMaxSinks = 8;

// The sinks of one factory. A slot is filled before the count that covers it is published, and is
// not changed afterwards, so loggers read the table without a lock.
struct SinkTable {
  std::array<std::shared_ptr<LogSink>, kMaxSinks> sinks;
  std::atomic<std::size_t> count{0};
};

// A category's levels, kept current by its factory whenever the rules or the sinks change.
struct LoggerState {
  LoggerState(std::string category_name, std::shared_ptr<const SinkTable> sink_table);

  std::atomic<LogLevel> minimum_level{LogLevel::None};  // the lowest of sink_levels
  std::array<std::atomic<LogLevel>, kMaxSinks> sink_levels;
  const std::string category;
  const std::shared_ptr<const SinkTable> sinks;
};

void Emit(const LoggerState& state, LogLevel level, ExceptionRef exception,
          const MessageTemplateText& text, std::span<const LogArgument> arguments) noexcept;

}  // namespace detail

class Logger {
 public:
  // A logger that writes nothing.
  Logger() noexcept = default;
  explicit Logger(std::shared_ptr<const detail::LoggerState> state) noexcept
      : state_(std::move(state)) {}

  std::string_view Category() const noexcept {
    return state_ ? std::string_view(state_->category) : std::string_view();
  }

  bool IsEnabled(LogLevel level) const noexcept {
    return state_ != nullptr && level < LogLevel::None &&
           level >= state_->minimum_level.load(std::memory_order_relaxed);
  }

  template <typename... Args>
  void Log(LogLevel level, MessageTemplateText text, const Args&... args) const {
    if (IsEnabled(level)) Write(level, ExceptionRef(), text, args...);
  }
  template <typename... Args>
  void Log(LogLevel level, ExceptionRef exception, MessageTemplateText text,
           const Args&... args) const {
    if (IsEnabled(level)) Write(level, exception, text, args...);
  }

  template <typename... Args>
  void LogTrace(MessageTemplateText text, const Args&... args) const {
    Log(LogLevel::Trace, text, args...);
  }
  template <typename... Args>
  void LogTrace(ExceptionRef exception, MessageTemplateText text, const Args&... args) const {
    Log(LogLevel::Trace, exception, text, args...);
  }
  template <typename... Args>
  void LogDebug(MessageTemplateText text, const Args&... args) const {
    Log(LogLevel::Debug, text, args...);
  }
  template <typename... Args>
  void LogDebug(ExceptionRef exception, MessageTemplateText text, const Args&... args) const {
    Log(LogLevel::Debug, exception, text, args...);
  }
  template <typename... Args>
  void LogInformation(MessageTemplateText text, const Args&... args) const {
    Log(LogLevel::Information, text, args...);
  }
  template <typename... Args>
  void LogInformation(ExceptionRef exception, MessageTemplateText text, const Args&... args) const {
    Log(LogLevel::Information, exception, text, args...);
  }
  template <typename... Args>
  void LogWarning(MessageTemplateText text, const Args&... args) const {
    Log(LogLevel::Warning, text, args...);
  }
  template <typename... Args>
  void LogWarning(ExceptionRef exception, MessageTemplateText text, const Args&... args) const {
    Log(LogLevel::Warning, exception, text, args...);
  }
  template <typename... Args>
  void LogError(MessageTemplateText text, const Args&... args) const {
    Log(LogLevel::Error, text, args...);
  }
  template <typename... Args>
  void LogError(ExceptionRef exception, MessageTemplateText text, const Args&... args) const {
    Log(LogLevel::Error, exception, text, args...);
  }
  template <typename... Args>
  void LogCritical(MessageTemplateText text, const Args&... args) const {
    Log(LogLevel::Critical, text, args...);
  }
  template <typename... Args>
  void LogCritical(ExceptionRef exception, MessageTemplateText text, const Args&... args) const {
    Log(LogLevel::Critical, exception, text, args...);
  }

 private:
  template <typename... Args>
  void Write(LogLevel level, ExceptionRef exception, const MessageTemplateText& text,
             const Args&... args) const {
    const LogArgument arguments[sizeof...(Args) + 1] = {MakeLogArgument(args)..., LogArgument{}};
    detail::Emit(*state_, level, exception, text, std::span(arguments, sizeof...(Args)));
  }

  std::shared_ptr<const detail::LoggerState> state_;
};

}  // namespace tallwick::platform::logging
