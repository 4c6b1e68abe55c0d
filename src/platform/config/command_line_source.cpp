/*
 * Appends one entry per recognised argument to the caller's vector, in argument order, so a later
 * duplicate key lands later and overrides it at build; an argument may use the argument after it
 * as its value.
 */
#include "platform/config/command_line_source.h"

#include <string_view>

#include "platform/core/errors.h"

namespace tallwick::platform::config {

void CommandLineConfigurationSource::Load(std::vector<ConfigurationEntry>& out) const {
  for (std::size_t i = 0; i < args_.size(); ++i) {
    const std::string_view arg = args_[i];
    std::size_t key_start = 0;
    if (arg.starts_with("--")) {
      key_start = 2;
    } else if (arg.starts_with('/')) {
      key_start = 1;
    } else if (arg.starts_with('-')) {
      if (arg.find('=') != std::string_view::npos) {
        throw FormatError("The command-line argument '" + std::string(arg) +
                          "' starts with a single '-'; write the key after \"--\".");
      }
      continue;
    }

    const std::size_t equals = arg.find('=');
    if (equals == std::string_view::npos) {
      if (key_start == 0) continue;
      const std::string_view key = arg.substr(key_start);
      // Example: {"--Port", "80"} yields ("Port", "80"), and ++i skips "80" so it is not read as
      // an argument; a lone "--Port" at the end, or a bare "--", is dropped.
      if (key.empty() || i + 1 == args_.size()) continue;
      out.push_back({std::string(key), args_[++i]});
    } else {
      const std::string_view key = arg.substr(key_start, equals - key_start);
      if (key.empty()) continue;
      out.push_back({std::string(key), std::string(arg.substr(equals + 1))});
    }
  }
}

}  // namespace tallwick::platform::config
