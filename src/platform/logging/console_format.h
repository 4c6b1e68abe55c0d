#pragma once

// The console's text form of a record, one line per record:
//
//   2026-03-01T10:15:30.250Z info: Tallwick.Worker.Sync.Reconciler[0] Applied bootstrap at 7/3.
//
// The UTC time with milliseconds, the level in four letters (trce, dbug, info, warn, fail, crit),
// the category with the event id 0 in brackets, and the message. An attached exception follows
// on lines of its own, indented by six spaces, nested exceptions marked with "--->":
//
//         tallwick::platform::InvalidOperationError: Enrollment failed.
//          ---> std::runtime_error: connection refused
//
// Control characters (line breaks included) in the message and in exception texts are written as
// spaces, so a value from the network cannot forge or split lines.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/logging/log_level.h"
#include "platform/logging/log_record.h"

namespace tallwick::platform::logging {

// "info" for Information, and so on; "none" for None.
std::string_view ShortLevelName(LogLevel level) noexcept;

// "2026-03-01T10:15:30.250Z".
void AppendUtcTimestamp(std::string& out, std::chrono::system_clock::time_point time);

// Appends the record's line(s), each ending in '\n'.
void AppendConsoleLines(std::string& out, const LogRecord& record);

// The size of the line below: control characters are replaced one for one, so it does not depend
// on them.
std::size_t ConsoleLineSize(std::string_view category, std::string_view message) noexcept;

// Writes the line of a message without exceptions into exactly ConsoleLineSize bytes at `out`.
void WriteConsoleLine(char* out, std::chrono::system_clock::time_point time, LogLevel level,
                      std::string_view category, std::string_view message) noexcept;

// Appends a line of the same shape for a message that is not a record.
void AppendConsoleLine(std::string& out, std::chrono::system_clock::time_point time, LogLevel level,
                       std::string_view category, std::string_view message);

}  // namespace tallwick::platform::logging
