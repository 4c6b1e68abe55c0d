#include "platform/logging/log_record.h"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/logging/template_cache.h"

namespace tallwick::platform::logging {
namespace detail {

class RecordRenderer {
 public:
  // A template that outlives every record (one of the process-wide cache's, never destroyed)
  // lends the record its text and its holes' names; any other is copied into the record. A given
  // record (nobody else's any more) is rendered again, keeping its buffers; else a new one is made.
  static std::shared_ptr<LogRecord> Render(std::shared_ptr<LogRecord> record,
                                           const LogRecordHeader& header,
                                           const MessageTemplate& message_template,
                                           std::span<const LogArgument> arguments,
                                           bool template_outlives_record) {
    if (record == nullptr) {
      record = std::make_shared<LogRecord>(LogRecord::Key{});
    } else {
      record->text_.clear();
      record->more_values_.clear();
      record->exceptions_.clear();
    }
    record->timestamp_ = header.timestamp;
    record->level_ = header.level;
    if (!header.exception.Empty()) record->exceptions_ = header.exception.Capture();

    const auto holes = message_template.Holes();
    const std::size_t bound = std::min(holes.size(), arguments.size());
    std::array<PendingValue, kInlineValues> inline_values;  // deliberately not initialized
    std::vector<PendingValue> heap_values;
    std::span<PendingValue> values;
    if (bound <= kInlineValues) {
      values = std::span(inline_values).first(bound);
    } else {
      heap_values.resize(bound);
      values = heap_values;
    }

    // Everything is appended to one buffer first, and viewed only once it no longer grows.
    std::string& text = record->text_;
    const std::size_t template_copy = template_outlives_record ? 0 : message_template.Text().size();
    text.reserve(header.category.size() + message_template.Text().size() + template_copy +
                 32 * bound + 64);
    const Piece category = Append(text, header.category);
    const Piece template_text =
        template_outlives_record ? Piece{0, 0} : Append(text, message_template.Text());

    const std::size_t message_begin = text.size();
    for (const TemplateToken& token : message_template.Tokens()) {
      if (token.hole_index == TemplateToken::kLiteral) {
        text.append(token.literal);
        continue;
      }
      const TemplateHole& hole = holes[token.hole_index];
      if (token.hole_index >= bound) {
        text.append(hole.placeholder);
        continue;
      }
      const LogArgument& argument = arguments[token.hole_index];
      const std::size_t begin = text.size();
      const LogValueKind kind = FormatArgument(argument, hole.format, text);
      values[token.hole_index].text =
          Align(text, Piece{begin, text.size() - begin}, hole.alignment);
      values[token.hole_index].kind = kind;
    }
    const Piece message{message_begin, text.size() - message_begin};

    for (std::size_t i = 0; i < bound; ++i) {
      if (!holes[i].format.empty()) {
        // The value keeps its default text; the format only shapes the message.
        const std::size_t begin = text.size();
        values[i].kind = FormatArgument(arguments[i], {}, text);
        values[i].text = Piece{begin, text.size() - begin};
      }
      if (!template_outlives_record) values[i].name = Append(text, holes[i].name);
    }

    const std::string_view all = text;
    record->category_ = View(all, category);
    record->template_ =
        template_outlives_record ? message_template.Text() : View(all, template_text);
    record->message_ = View(all, message);
    std::span<LogValue> target;
    if (bound <= LogRecord::kInlineValues) {
      target = std::span(record->inline_values_).first(bound);
    } else {
      record->more_values_.resize(bound);
      target = record->more_values_;
    }
    for (std::size_t i = 0; i < bound; ++i) {
      const std::string_view name =
          template_outlives_record ? holes[i].name : View(all, values[i].name);
      target[i] = LogValue{name, View(all, values[i].text), values[i].kind};
    }
    record->values_ = target;
    return record;
  }

  static bool WorthReusing(const LogRecord& record) noexcept {
    return record.text_.capacity() <= kKeptTextCapacity;
  }

 private:
  static constexpr std::size_t kInlineValues = 16;
  // A record whose text grew beyond this is not kept for reuse.
  static constexpr std::size_t kKeptTextCapacity = 64 * 1024;

  // Trivial, so that the inline array below costs nothing to set up; every entry is written
  // before it is read.
  struct Piece {
    std::size_t offset;
    std::size_t size;
  };

  struct PendingValue {
    Piece name;
    Piece text;
    LogValueKind kind;
  };

  // A value whose formatting throws is written as the error, so the line is not lost.
  static LogValueKind FormatArgument(const LogArgument& argument, std::string_view format,
                                     std::string& text) {
    const std::size_t begin = text.size();
    try {
      return argument.format(argument.value, format, text);
    } catch (const std::exception& error) {
      text.resize(begin);
      text.append("(error: ").append(error.what()).append(")");
      return LogValueKind::String;
    }
  }

  static Piece Append(std::string& text, std::string_view part) {
    const Piece piece{text.size(), part.size()};
    text.append(part);
    return piece;
  }

  static std::string_view View(std::string_view all, Piece piece) noexcept {
    return all.substr(piece.offset, piece.size);
  }

  // Pads the value that ends the buffer to the placeholder's width: spaces before it for a
  // positive alignment, after it for a negative one. Returns where the value itself now is.
  static Piece Align(std::string& text, Piece value, int alignment) {
    const std::size_t width = static_cast<std::size_t>(alignment < 0 ? -alignment : alignment);
    if (value.size >= width) return value;
    const std::size_t padding = width - value.size;
    if (alignment > 0) {
      text.insert(value.offset, padding, ' ');
      value.offset += padding;
    } else {
      text.append(padding, ' ');
    }
    return value;
  }
};

}  // namespace detail

const LogValue* LogRecord::FindValue(std::string_view name) const noexcept {
  for (const LogValue& value : values_) {
    if (value.name == name) return &value;
  }
  return nullptr;
}

std::shared_ptr<const LogRecord> RenderLogRecord(const LogRecordHeader& header,
                                                 const MessageTemplate& message_template,
                                                 std::span<const LogArgument> arguments) {
  return detail::RecordRenderer::Render(nullptr, header, message_template, arguments,
                                        /*template_outlives_record=*/false);
}

std::shared_ptr<const LogRecord> RenderLogRecord(const LogRecordHeader& header,
                                                 const MessageTemplateText& text,
                                                 std::span<const LogArgument> arguments) {
  return detail::RenderLogRecordInto(nullptr, header, text, arguments);
}

namespace detail {

std::shared_ptr<LogRecord> RenderLogRecordInto(std::shared_ptr<LogRecord> storage,
                                               const LogRecordHeader& header,
                                               const MessageTemplateText& text,
                                               std::span<const LogArgument> arguments) {
  std::optional<MessageTemplate> overflow;
  const MessageTemplate& message_template = GetMessageTemplate(text, overflow);
  // Only a template the cache had no room for is the caller's own.
  return RecordRenderer::Render(std::move(storage), header, message_template, arguments,
                                /*template_outlives_record=*/!overflow.has_value());
}

bool WorthReusing(const LogRecord& record) noexcept {
  return RecordRenderer::WorthReusing(record);
}

}  // namespace detail

}  // namespace tallwick::platform::logging
