#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/config/configuration.h"
#include "platform/config/configuration_source.h"

namespace tallwick::platform::config {

// Collects sources in rising precedence: at Build, each later source overrides the earlier ones
// key by key.
class ConfigurationBuilder {
 public:
  ConfigurationBuilder& Add(std::unique_ptr<ConfigurationSource> source);
  ConfigurationBuilder& AddInMemoryCollection(std::vector<ConfigurationEntry> entries);
  ConfigurationBuilder& AddJsonFile(std::filesystem::path path, bool optional = false);
  // All environment variables, or those starting with prefix (taken without it).
  ConfigurationBuilder& AddEnvironmentVariables(std::string prefix = {});
  // The arguments as main() receives them: argv[0], the program, is skipped.
  ConfigurationBuilder& AddCommandLine(int argc, const char* const* argv);
  // The arguments without the program name.
  ConfigurationBuilder& AddCommandLine(std::vector<std::string> args);

  // Loads every source, in order. Errors of a source (a missing required file, a malformed file,
  // a refused argument) propagate.
  Configuration Build() const;

 private:
  std::vector<std::unique_ptr<ConfigurationSource>> sources_;
};

}  // namespace tallwick::platform::config
