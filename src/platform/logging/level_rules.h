#pragma once

// Per-category minimum levels, given as the plain data of a "Logging:LogLevel" section: each
// entry maps a category prefix to a level, and the key "Default" (any letter case) sets the level
// of categories that no prefix matches.
//
// A key matches a category when the category starts with it, compared without regard to ASCII
// letter case ("Tallwick.Worker" matches "Tallwick.Worker.Host.WorkerBootstrapResolver" and also
// "Tallwick.WorkerX"). Among the matching keys the longest wins; of equal keys the later one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/logging/log_level.h"

namespace tallwick::platform::logging {

using LogLevelRules = std::vector<std::pair<std::string, LogLevel>>;

// The level a category gets when no rule matches it and no "Default" is given.
inline constexpr LogLevel kDefaultMinimumLevel = LogLevel::Information;

// The level of the best matching entry ("Default" included), or nullopt when none matches.
std::optional<LogLevel> FindRuleLevel(const LogLevelRules& rules, std::string_view category);

// The minimum level of a category for one sink. Rules given for the sink itself, when one of them
// matches (its own "Default" included), replace the general rules entirely; otherwise the general
// rules apply, and without a match there the level is kDefaultMinimumLevel.
LogLevel ResolveMinimumLevel(const LogLevelRules& general, const LogLevelRules& sink_specific,
                             std::string_view category);

}  // namespace tallwick::platform::logging
