#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/config/configuration_source.h"

namespace tallwick::platform::config {

// Command-line arguments (without the program name) as configuration overrides:
//   --Key=value   /Key=value   Key=value    the value after the first '='
//   --Key value   /Key value                the value is the next argument, whatever it looks like
// Keys are taken as written: levels are separated by ':' only ("--Worker:Pool=x"); a double
// underscore has no meaning here. A later argument overrides an earlier one with the same key.
// Ignored: an argument without '=' and without "--" or "/", a switch with no argument after it, an
// argument whose key is empty, and "-Key" (a single dash, which consumes no value). "-Key=value"
// is refused with a FormatError when the configuration is built, since it is almost certainly a
// mistyped "--Key=value".
class CommandLineConfigurationSource final : public ConfigurationSource {
 public:
  explicit CommandLineConfigurationSource(std::vector<std::string> args) : args_(std::move(args)) {}

  void Load(std::vector<ConfigurationEntry>& out) const override;

 private:
  std::vector<std::string> args_;
};

}  // namespace tallwick::platform::config
