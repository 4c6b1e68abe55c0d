/*
 * Turns each child of "Logging:LogLevel" into a (key, level) rule, in the section's order.
 */
#include "worker/host/logging_setup.h"

#include "platform/config/configuration.h"
#include "platform/logging/log_level.h"

namespace tallwick::worker::host {

platform::logging::LogLevelRules ReadLogLevelRules(const platform::config::Configuration& config) {
  platform::logging::LogLevelRules rules;
  for (const auto& child : config.GetSection("Logging:LogLevel").GetChildren()) {
    const auto value = child.Value();
    // Children without a value, such as nested sections, are skipped.
    if (!value) continue;
    if (const auto level = platform::logging::TryParseLogLevel(*value)) {
      rules.emplace_back(std::string(child.Key()), *level);
    }
  }
  return rules;
}

}  // namespace tallwick::worker::host
