#pragma once

// The configuration of the worker's host.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/config/configuration.h"

namespace tallwick::platform::config {

// The variable that names the host environment, and the name used when it is unset or blank.
inline constexpr std::string_view kEnvironmentNameVariable = "TALLWICK_ENVIRONMENT";
inline constexpr std::string_view kDefaultEnvironmentName = "Production";

// The environment name of this process, used as written (file names are case-sensitive).
std::string HostEnvironmentName();

// The host's sources, in rising precedence:
//   1. base_dir/appsettings.json (optional);
//   2. base_dir/appsettings.<environment name>.json (optional);
//   3. all environment variables ("__" separates levels);
//   4. the command-line arguments, as main() receives them (argv[0] is skipped).
// An empty base_dir means the working directory.
Configuration BuildHostConfiguration(int argc, const char* const* argv,
                                     const std::filesystem::path& base_dir = {});

}  // namespace tallwick::platform::config
