/*
 * Builds the what() text of a JSON read error from its message, its path and its position; the
 * path grows at the front as the error leaves nested readers, and each change recomposes full_.
 */
#include "platform/json/json_error.h"

namespace tallwick::platform::json {

JsonError::JsonError(std::string message, std::int64_t line, std::int64_t byte_in_line)
    : Error("JSON error"), message_(std::move(message)), line_(line), byte_in_line_(byte_in_line) {
  Compose();
}

void JsonError::PrependPropertyName(std::string_view name) {
  path_.insert(0, std::string(".").append(name));
  Compose();
}

void JsonError::PrependIndex(std::size_t index) {
  path_.insert(0, "[" + std::to_string(index) + "]");
  Compose();
}

void JsonError::Compose() {
  full_ = message_;
  // A period is added only when missing: "Bad value" becomes "Bad value. Path: $.a[2] |
  // LineNumber: ...".
  if (!full_.empty() && full_.back() != '.') full_ += '.';
  full_ += " Path: $" + path_ + " | LineNumber: " + std::to_string(line_) +
           " | BytePositionInLine: " + std::to_string(byte_in_line_) + ".";
}

}  // namespace tallwick::platform::json
