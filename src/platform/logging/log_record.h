#pragma once

// One log record: immutable once rendered, and shared by every sink that receives it.

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logging/exception_info.h"
#include "platform/logging/log_argument.h"
#include "platform/logging/log_level.h"
#include "platform/logging/log_value.h"
#include "platform/logging/message_template.h"

namespace tallwick::platform::logging {

namespace detail {
class RecordRenderer;
}  // namespace detail

class LogRecord {
 public:
  std::chrono::system_clock::time_point Timestamp() const noexcept { return timestamp_; }
  LogLevel Level() const noexcept { return level_; }
  std::string_view Category() const noexcept { return category_; }
  std::string_view Template() const noexcept { return template_; }
  // The template with every placeholder replaced by its formatted value.
  std::string_view Message() const noexcept { return message_; }
  // One value per placeholder that had an argument, in template order.
  std::span<const LogValue> Values() const noexcept { return values_; }
  // The attached exception and the ones nested in it, outermost first; empty when none.
  std::span<const ExceptionInfo> Exceptions() const noexcept { return exceptions_; }

  // The first value of that name, or nullptr.
  const LogValue* FindValue(std::string_view name) const noexcept;

  // Only RenderLogRecord makes records; the key keeps the constructor usable by make_shared.
  class Key {
    friend class detail::RecordRenderer;
    Key() = default;
  };
  explicit LogRecord(Key) {}
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

 private:
  friend class detail::RecordRenderer;

  std::chrono::system_clock::time_point timestamp_;
  LogLevel level_ = LogLevel::Information;
  // Every text of the record in one buffer; the views below point into it.
  std::string text_;
  std::string_view category_;
  std::string_view template_;
  std::string_view message_;
  // Most templates have a few placeholders; their values need no allocation of their own.
  static constexpr std::size_t kInlineValues = 6;
  std::array<LogValue, kInlineValues> inline_values_;
  std::vector<LogValue> more_values_;
  std::span<const LogValue> values_;
  std::vector<ExceptionInfo> exceptions_;
};

struct LogRecordHeader {
  std::chrono::system_clock::time_point timestamp;
  LogLevel level = LogLevel::Information;
  std::string_view category;
  ExceptionRef exception;
};

// Renders a record: binds the arguments to the template's placeholders by position. A
// placeholder without an argument is written as its own text ("{Name}"); extra arguments are
// ignored.
std::shared_ptr<const LogRecord> RenderLogRecord(const LogRecordHeader& header,
                                                 const MessageTemplate& message_template,
                                                 std::span<const LogArgument> arguments);

// As RenderLogRecord, with the template looked up in the template cache.
std::shared_ptr<const LogRecord> RenderLogRecord(const LogRecordHeader& header,
                                                 const MessageTemplateText& text,
                                                 std::span<const LogArgument> arguments);

namespace detail {
// As above, into `storage` when it is given: a record that nobody else holds any more, whose
// buffers (the text above all) are reused, so that a thread that logs one line after another
// allocates nothing for them once they are large enough.
std::shared_ptr<LogRecord> RenderLogRecordInto(std::shared_ptr<LogRecord> storage,
                                               const LogRecordHeader& header,
                                               const MessageTemplateText& text,
                                               std::span<const LogArgument> arguments);
// Whether a record's buffers are small enough to be kept for a thread's next record.
bool WorthReusing(const LogRecord& record) noexcept;
}  // namespace detail

template <typename... Args>
std::shared_ptr<const LogRecord> MakeLogRecord(const LogRecordHeader& header,
                                               MessageTemplateText text, const Args&... args) {
  const LogArgument arguments[sizeof...(Args) + 1] = {MakeLogArgument(args)..., LogArgument{}};
  return RenderLogRecord(header, text, std::span(arguments, sizeof...(Args)));
}

}  // namespace tallwick::platform::logging
