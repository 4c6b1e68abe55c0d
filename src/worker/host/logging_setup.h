#pragma once

#include "platform/logging/level_rules.h"

namespace tallwick::platform::config {
class Configuration;
}

namespace tallwick::worker::host {

// The per-category minimum levels of the "Logging:LogLevel" section ("Default" and category
// prefixes). Entries whose level does not parse are ignored.
platform::logging::LogLevelRules ReadLogLevelRules(const platform::config::Configuration& config);

}  // namespace tallwick::worker::host
