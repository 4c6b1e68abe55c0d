/*
 * Maps process environment variables to configuration entries. Load walks environ and splits each
 * "NAME=value" at its first '='. MapEnvironmentVariable then turns "__" into the key delimiter and
 * removes a prefix matched without regard to case.
 */
#include "platform/config/environment_variables_source.h"

#include <unistd.h>

#include "platform/config/configuration_keys.h"

namespace tallwick::platform::config {
namespace {

std::string NormalizeName(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Pairs are taken from left to right, so "A___B" becomes "A:_B" and "A____B" becomes "A::B".
    if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
      key.push_back(kKeyDelimiter);
      ++i;
    } else {
      key.push_back(name[i]);
    }
  }
  return key;
}

}  // namespace

std::optional<ConfigurationEntry> MapEnvironmentVariable(std::string_view name,
                                                         std::string_view value,
                                                         std::string_view prefix) {
  std::string key = NormalizeName(name);
  // The prefix is normalized the same way, so the prefix "App__" matches "APP__Port" and leaves
  // the key "Port".
  const std::string normalized_prefix = NormalizeName(prefix);
  if (key.size() < normalized_prefix.size() ||
      !KeysEqual(std::string_view(key).substr(0, normalized_prefix.size()), normalized_prefix)) {
    return std::nullopt;
  }
  key.erase(0, normalized_prefix.size());
  // A name equal to the prefix leaves no key; with an empty prefix, every non-empty name is taken.
  if (key.empty()) return std::nullopt;
  return ConfigurationEntry{std::move(key), std::string(value)};
}

void EnvironmentVariablesConfigurationSource::Load(std::vector<ConfigurationEntry>& out) const {
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    if (auto entry =
            MapEnvironmentVariable(text.substr(0, equals), text.substr(equals + 1), prefix_)) {
      out.push_back(std::move(*entry));
    }
  }
}

}  // namespace tallwick::platform::config
