/*
 * Collects sources in order, and at Build has each append its entries to one vector, which
 * Configuration merges so that a later entry wins per key. The Add helpers only wrap their
 * arguments in the matching source type.
 */
#include "platform/config/configuration_builder.h"

#include <utility>

#include "platform/config/command_line_source.h"
#include "platform/config/environment_variables_source.h"
#include "platform/config/json_file_source.h"
#include "platform/config/memory_source.h"
#include "platform/core/errors.h"

namespace tallwick::platform::config {

ConfigurationBuilder& ConfigurationBuilder::Add(std::unique_ptr<ConfigurationSource> source) {
  // A null source is refused at once instead of being dereferenced later at Build.
  if (!source) throw ArgumentError("source");
  sources_.push_back(std::move(source));
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::AddInMemoryCollection(
    std::vector<ConfigurationEntry> entries) {
  return Add(std::make_unique<MemoryConfigurationSource>(std::move(entries)));
}

ConfigurationBuilder& ConfigurationBuilder::AddJsonFile(std::filesystem::path path, bool optional) {
  return Add(std::make_unique<JsonFileConfigurationSource>(std::move(path), optional));
}

ConfigurationBuilder& ConfigurationBuilder::AddEnvironmentVariables(std::string prefix) {
  return Add(std::make_unique<EnvironmentVariablesConfigurationSource>(std::move(prefix)));
}

ConfigurationBuilder& ConfigurationBuilder::AddCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip argv[0]; an argc of 0 or 1 yields no arguments.
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  return AddCommandLine(std::move(args));
}

ConfigurationBuilder& ConfigurationBuilder::AddCommandLine(std::vector<std::string> args) {
  return Add(std::make_unique<CommandLineConfigurationSource>(std::move(args)));
}

Configuration ConfigurationBuilder::Build() const {
  std::vector<ConfigurationEntry> entries;
  // Sources only append, so the order of the sources is their order of precedence.
  for (const auto& source : sources_)
    source->Load(entries);
  return Configuration(entries);
}

}  // namespace tallwick::platform::config
