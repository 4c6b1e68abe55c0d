#pragma once

#include <vector>

#include "platform/config/configuration.h"

namespace tallwick::platform::config {

// One layer of the configuration. Load runs when the configuration is built.
class ConfigurationSource {
 public:
  virtual ~ConfigurationSource() = default;

  // Appends the source's keys and values to out; a later entry overrides an earlier one with the
  // same key.
  virtual void Load(std::vector<ConfigurationEntry>& out) const = 0;
};

}  // namespace tallwick::platform::config
