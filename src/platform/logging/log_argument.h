#pragma once

// The arguments of a log call, erased to a pointer and a formatting function so that rendering is
// one non-template function for every call site.

#include <string>
#include <string_view>
#include <type_traits>

#include "platform/logging/value_formatter.h"

namespace tallwick::platform::logging {

struct LogArgument {
  using FormatFunction = LogValueKind (*)(const void* value, std::string_view format,
                                          std::string& out);

  const void* value = nullptr;
  FormatFunction format = nullptr;
};

namespace detail {

template <typename T>
LogValueKind FormatErased(const void* value, std::string_view format, std::string& out) {
  return FormatLogValue(*static_cast<const T*>(value), format, out);
}

// For C strings and string literals `value` is the character pointer itself.
inline LogValueKind FormatCString(const void* value, std::string_view format, std::string& out) {
  return FormatLogValue(static_cast<const char*>(value), format, out);
}

template <typename T>
inline constexpr bool kIsCString =
    (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

}  // namespace detail

// The argument refers to value, which must outlive the rendering of the record.
template <typename T>
LogArgument MakeLogArgument(const T& value) noexcept {
  if constexpr (detail::kIsCString<T>) {
    return LogArgument{static_cast<const char*>(value), &detail::FormatCString};
  } else {
    return LogArgument{&value, &detail::FormatErased<T>};
  }
}

}  // namespace tallwick::platform::logging
