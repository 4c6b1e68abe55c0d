#include "platform/config/host_configuration.h"

#include <cstdlib>

#include "platform/config/configuration_builder.h"

namespace tallwick::platform::config {

std::string HostEnvironmentName() {
  const char* value = std::getenv(std::string(kEnvironmentNameVariable).c_str());
  if (value == nullptr) return std::string(kDefaultEnvironmentName);
  const std::string_view name(value);
  const std::size_t first = name.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string(kDefaultEnvironmentName);
  const std::size_t last = name.find_last_not_of(" \t");
  return std::string(name.substr(first, last - first + 1));
}

Configuration BuildHostConfiguration(int argc, const char* const* argv,
                                     const std::filesystem::path& base_dir) {
  return ConfigurationBuilder()
      .AddJsonFile(base_dir / "appsettings.json", true)
      .AddJsonFile(base_dir / ("appsettings." + HostEnvironmentName() + ".json"), true)
      .AddEnvironmentVariables()
      .AddCommandLine(argc, argv)
      .Build();
}

}  // namespace tallwick::platform::config
