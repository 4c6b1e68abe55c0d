/*
 * Serves a fixed list of entries, appending it unchanged on each Load.
 */
#pragma once

#include <utility>
#include <vector>

#include "platform/config/configuration_source.h"

namespace tallwick::platform::config {

// Fixed keys and values held in memory (defaults, tests).
class MemoryConfigurationSource final : public ConfigurationSource {
 public:
  explicit MemoryConfigurationSource(std::vector<ConfigurationEntry> entries)
      : entries_(std::move(entries)) {}

  void Load(std::vector<ConfigurationEntry>& out) const override {
    // Copied rather than moved, because Load is const and runs again for every build.
    out.insert(out.end(), entries_.begin(), entries_.end());
  }

 private:
  std::vector<ConfigurationEntry> entries_;
};

}  // namespace tallwick::platform::config
