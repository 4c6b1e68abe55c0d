/*
 * Builds the conversion error's message from the value, path and type name, and throws that error
 * with the parse failure attached.
 */
#include "platform/config/conversion_error.h"

namespace tallwick::platform::config {
namespace {

std::string ConversionMessage(std::string_view value, std::string_view path,
                              std::string_view type_name) {
  std::string message = "Failed to convert configuration value '";
  message.append(value).append("' at '").append(path).append("' to type '");
  message.append(type_name).append("'.");
  return message;
}

}  // namespace

ConversionError::ConversionError(std::string_view value, std::string_view path,
                                 std::string_view type_name, std::string inner_message)
    : InvalidOperationError(ConversionMessage(value, path, type_name)),
      value_(value),
      path_(path),
      type_name_(type_name),
      inner_message_(std::move(inner_message)) {}

void ThrowConversionError(std::string_view value, std::string_view path, std::string_view type_name,
                          const std::exception& cause) {
  // throw_with_nested wraps the exception being handled, so cause must be the one in flight; its
  // what() text is also copied into InnerMessage.
  std::throw_with_nested(ConversionError(value, path, type_name, cause.what()));
}

}  // namespace tallwick::platform::config
