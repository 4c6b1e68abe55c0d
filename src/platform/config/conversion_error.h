#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/core/errors.h"

namespace tallwick::platform::config {

// A configuration value that cannot be converted to the type it is bound to. The message is
// "Failed to convert configuration value '{value}' at '{path}' to type '{type}'."; the parse
// failure is kept as InnerMessage() and, when thrown through ThrowConversionError, nested
// (std::rethrow_if_nested gives it back).
class ConversionError : public InvalidOperationError {
 public:
  ConversionError(std::string_view value, std::string_view path, std::string_view type_name,
                  std::string inner_message);

  const std::string& Value() const noexcept { return value_; }
  const std::string& Path() const noexcept { return path_; }
  const std::string& TypeName() const noexcept { return type_name_; }
  const std::string& InnerMessage() const noexcept { return inner_message_; }

 private:
  std::string value_;
  std::string path_;
  std::string type_name_;
  std::string inner_message_;
};

// Throws ConversionError with cause nested. Call it from the handler that caught cause.
[[noreturn]] void ThrowConversionError(std::string_view value, std::string_view path,
                                       std::string_view type_name, const std::exception& cause);

}  // namespace tallwick::platform::config
