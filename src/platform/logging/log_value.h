#pragma once

#include <cstdint>
#include <string_view>

namespace tallwick::platform::logging {

// What kind of value a placeholder held, so that a structured exporter can type it.
enum class LogValueKind : std::uint8_t { String, Integer, Double, Boolean, Null };

// One named value of a record: the placeholder's name and the value's default text (without the
// placeholder's format, so 2.5 stays "2.5" even when the message shows "2.50").
struct LogValue {
  std::string_view name;
  std::string_view text;
  LogValueKind kind = LogValueKind::String;
};

}  // namespace tallwick::platform::logging
