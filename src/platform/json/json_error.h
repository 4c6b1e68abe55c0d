#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/errors.h"

namespace tallwick::platform::json {

// A JSON read error: what went wrong, where in the document (a JSON path such as
// "$.Sites[0].Order") and at which position of the text (0-based line and byte in that line).
class JsonError : public Error {
 public:
  JsonError(std::string message, std::int64_t line, std::int64_t byte_in_line);

  const std::string& Message() const noexcept { return message_; }
  const std::string& Path() const noexcept { return path_; }
  std::int64_t LineNumber() const noexcept { return line_; }
  std::int64_t BytePositionInLine() const noexcept { return byte_in_line_; }
  const char* what() const noexcept override { return full_.c_str(); }

  // Called while the error travels out of nested readers: ".Name" or "[3]" go in front of the path.
  void PrependPropertyName(std::string_view name);
  void PrependIndex(std::size_t index);

 private:
  void Compose();

  std::string message_;
  std::string path_;  // without the leading "$"
  std::int64_t line_;
  std::int64_t byte_in_line_;
  std::string full_;
};

}  // namespace tallwick::platform::json
