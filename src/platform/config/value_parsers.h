#pragma once

// Parsers for the text of configuration values, invariant culture. Surrounding white space (Unicode
// white space, as platform::IsWhiteSpace) is ignored. Each throws FormatError saying what is wrong
// with the text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/core/errors.h"
#include "platform/core/guid.h"

namespace tallwick::platform::config {

// 32 hexadecimal digits, or the 8-4-4-4-12 hyphenated form, bare or in {} or (); either case.
Guid ParseGuid(std::string_view text);
// "true" or "false", case aside.
bool ParseBoolean(std::string_view text);
// An optional sign and decimal digits.
std::int32_t ParseInt32(std::string_view text);
std::int64_t ParseInt64(std::string_view text);

// One member of a flags enumeration.
struct EnumMember {
  std::string_view name;
  std::int64_t value;
};

// A number (optional sign, decimal digits), or member names matched case aside, separated by
// commas (white space around each name is ignored) and combined by OR.
std::int64_t ParseFlags(std::string_view text, std::span<const EnumMember> members);

// ParseFlags for the enumeration E; a number outside E's underlying type is refused.
template <class E>
requires std::is_enum_v<E> E ParseFlagsAs(std::string_view text,
                                          std::span<const EnumMember> members) {
  const std::int64_t value = ParseFlags(text, members);
  if (!std::in_range<std::underlying_type_t<E>>(value)) {
    throw FormatError("The value " + std::to_string(value) + " is out of the enumeration's range.");
  }
  return static_cast<E>(value);
}

}  // namespace tallwick::platform::config
