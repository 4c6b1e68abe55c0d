/*
 * Resolves the host environment name and builds the host's layered configuration from JSON files,
 * environment variables and arguments.
 */
#include "platform/config/host_configuration.h"

#include <cstdlib>

#include "platform/config/configuration_builder.h"
#include "platform/core/text.h"

namespace tallwick::platform::config {

std::string HostEnvironmentName() {
  // getenv needs a NUL-terminated name, hence the std::string copy.
  const char* value = std::getenv(std::string(kEnvironmentNameVariable).c_str());
  if (value == nullptr) return std::string(kDefaultEnvironmentName);
  const std::string_view name = TrimWhiteSpace(value);
  if (name.empty()) return std::string(kDefaultEnvironmentName);
  return std::string(name);
}

Configuration BuildHostConfiguration(int argc, const char* const* argv,
                                     const std::filesystem::path& base_dir) {
  // Sources are added in rising precedence. With "Staging" as the environment name, the second
  // file is appsettings.Staging.json.
  return ConfigurationBuilder()
      .AddJsonFile(base_dir / "appsettings.json", true)
      .AddJsonFile(base_dir / ("appsettings." + HostEnvironmentName() + ".json"), true)
      .AddEnvironmentVariables()
      .AddCommandLine(argc, argv)
      .Build();
}

}  // namespace tallwick::platform::config
