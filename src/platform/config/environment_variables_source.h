#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/config/configuration_source.h"

namespace tallwick::platform::config {

// The process environment, read when the configuration is built. A double underscore in a
// variable's name separates the levels of the key ("Worker__Pool" sets "Worker:Pool"). With a
// prefix, only variables whose name starts with it (case aside) are taken, without the prefix.
class EnvironmentVariablesConfigurationSource final : public ConfigurationSource {
 public:
  explicit EnvironmentVariablesConfigurationSource(std::string prefix = {})
      : prefix_(std::move(prefix)) {}

  void Load(std::vector<ConfigurationEntry>& out) const override;

 private:
  std::string prefix_;
};

// The entry for one variable, or nullopt when its name does not start with the prefix or leaves
// an empty key.
std::optional<ConfigurationEntry> MapEnvironmentVariable(std::string_view name,
                                                         std::string_view value,
                                                         std::string_view prefix);

}  // namespace tallwick::platform::config
