#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tallwick::platform::logging {

// Severity of a log record, in ascending order. None is only a filter setting: a minimum level
// of None turns a category off, and no record is ever written at None.
enum class LogLevel : std::uint8_t {
  Trace = 0,
  Debug = 1,
  Information = 2,
  Warning = 3,
  Error = 4,
  Critical = 5,
  None = 6,
};

// The level's member name ("Information").
std::string_view ToString(LogLevel level) noexcept;

// Reads a level name in any letter case ("warning", "Information"), or its number 0 to 6,
// ignoring surrounding white space. nullopt for anything else.
std::optional<LogLevel> TryParseLogLevel(std::string_view text) noexcept;

}  // namespace tallwick::platform::logging
