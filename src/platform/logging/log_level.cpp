/*
 * Converts log levels to their names and reads them back from text.
 */
#include "platform/logging/log_level.h"

#include <array>

#include "platform/core/text.h"

namespace tallwick::platform::logging {
namespace {

constexpr std::array<std::string_view, 7> kNames = {
    "Trace", "Debug", "Information", "Warning", "Error", "Critical", "None",
};

}  // namespace

std::string_view ToString(LogLevel level) noexcept {
  const auto index = static_cast<std::size_t>(level);
  // A value cast from outside the enum gives "Unknown" instead of reading past the table.
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

std::optional<LogLevel> TryParseLogLevel(std::string_view text) noexcept {
  text = TrimWhiteSpace(text);
  // Only one digit is taken as a number, so "7" or "06" fall through to the names and fail.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '6') {
    return static_cast<LogLevel>(text[0] - '0');
  }
  // A name's index in kNames equals its enum value, which is why the index can be cast.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (EqualsIgnoreCase(text, kNames[i])) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

}  // namespace tallwick::platform::logging
