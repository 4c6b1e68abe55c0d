/*
 * Binds each supported type to its parser and to its name in the conversion message. For example,
 * ConvertInt32("abc", "Worker:Port") throws ConversionError naming 'Int32' with the parser's
 * FormatError nested. Exceptions other than FormatError pass through ConvertValue unchanged.
 */
#include "platform/config/value_conversion.h"

namespace tallwick::platform::config {

TimeSpan ConvertTimeSpan(std::string_view value, std::string_view path) {
  return ConvertValue(value, path, kTimeSpanTypeName, &TimeSpan::Parse);
}

Guid ConvertGuid(std::string_view value, std::string_view path) {
  return ConvertValue(value, path, kGuidTypeName, &ParseGuid);
}

bool ConvertBoolean(std::string_view value, std::string_view path) {
  return ConvertValue(value, path, kBooleanTypeName, &ParseBoolean);
}

std::int32_t ConvertInt32(std::string_view value, std::string_view path) {
  return ConvertValue(value, path, kInt32TypeName, &ParseInt32);
}

std::int64_t ConvertInt64(std::string_view value, std::string_view path) {
  return ConvertValue(value, path, kInt64TypeName, &ParseInt64);
}

}  // namespace tallwick::platform::config
