/*
 * Picks a category's level from prefix rules; the sink's own rules are consulted first and the
 * general ones only when those give nothing.
 */
#include "platform/logging/level_rules.h"

#include "platform/core/text.h"

namespace tallwick::platform::logging {
namespace {

constexpr std::string_view kDefaultKey = "Default";

}  // namespace

std::optional<LogLevel> FindRuleLevel(const LogLevelRules& rules, std::string_view category) {
  std::optional<LogLevel> default_level;
  std::optional<LogLevel> best;
  std::size_t best_length = 0;
  for (const auto& [key, level] : rules) {
    // "Default" is never treated as a prefix; when it appears twice the later one counts.
    if (EqualsIgnoreCase(key, kDefaultKey)) {
      default_level = level;
    } else if (StartsWithIgnoreCase(category, key) && (!best || key.size() >= best_length)) {
      best = level;
      best_length = key.size();
    }
  }
  // Any prefix match outranks "Default", wherever it stands in the list.
  return best ? best : default_level;
}

LogLevel ResolveMinimumLevel(const LogLevelRules& general, const LogLevelRules& sink_specific,
                             std::string_view category) {
  if (const auto level = FindRuleLevel(sink_specific, category)) return *level;
  return FindRuleLevel(general, category).value_or(kDefaultMinimumLevel);
}

}  // namespace tallwick::platform::logging
