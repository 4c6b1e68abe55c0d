#pragma once

// Conversions of configuration values for option binding. A value that does not parse raises
// ConversionError ("Failed to convert configuration value '{value}' at '{path}' to type
// '{type}'.", an InvalidOperationError) with the parse failure nested. path is the value's
// configuration path (for example "Worker:RegionId").

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/config/conversion_error.h"
#include "platform/config/value_parsers.h"
#include "platform/core/errors.h"
#include "platform/core/guid.h"
#include "platform/core/time_span.h"

namespace tallwick::platform::config {

// The type names the conversion message gives.
inline constexpr std::string_view kGuidTypeName = "Guid";
inline constexpr std::string_view kTimeSpanTypeName = "TimeSpan";
inline constexpr std::string_view kBooleanTypeName = "Boolean";
inline constexpr std::string_view kInt32TypeName = "Int32";
inline constexpr std::string_view kInt64TypeName = "Int64";

// Runs parse(value); a FormatError it raises becomes the conversion error for type_name.
template <class Parse>
auto ConvertValue(std::string_view value, std::string_view path, std::string_view type_name,
                  Parse&& parse) -> std::invoke_result_t<Parse, std::string_view> {
  try {
    return std::forward<Parse>(parse)(value);
  } catch (const FormatError& e) {
    ThrowConversionError(value, path, type_name, e);
  }
}

// [-][d.]hh:mm[:ss[.fffffff]] or a bare number of days.
TimeSpan ConvertTimeSpan(std::string_view value, std::string_view path);
Guid ConvertGuid(std::string_view value, std::string_view path);
bool ConvertBoolean(std::string_view value, std::string_view path);
std::int32_t ConvertInt32(std::string_view value, std::string_view path);
std::int64_t ConvertInt64(std::string_view value, std::string_view path);

// Member names or a number (see ParseFlags); type_name is the enumeration's full name, e.g.
// "Tallwick.Models.NodeRoleModel".
template <class E>
requires std::is_enum_v<E> E ConvertFlags(std::string_view value, std::string_view path,
                                          std::string_view type_name,
                                          std::span<const EnumMember> members) {
  return ConvertValue(value, path, type_name,
                      [members](std::string_view text) { return ParseFlagsAs<E>(text, members); });
}

}  // namespace tallwick::platform::config
