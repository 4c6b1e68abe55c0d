#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "platform/config/configuration_source.h"

namespace tallwick::platform::config {

// A JSON settings file (see ParseJsonSettings for how it becomes keys), read when the
// configuration is built.
class JsonFileConfigurationSource final : public ConfigurationSource {
 public:
  JsonFileConfigurationSource(std::filesystem::path path, bool optional)
      : path_(std::move(path)), optional_(optional) {}

  // A missing file gives nothing when optional and InvalidOperationError otherwise; a file that
  // cannot be read is an InvalidOperationError, a malformed one a FormatError, both naming the
  // file.
  void Load(std::vector<ConfigurationEntry>& out) const override;

  const std::filesystem::path& Path() const noexcept { return path_; }
  bool Optional() const noexcept { return optional_; }

 private:
  std::filesystem::path path_;
  bool optional_;
};

}  // namespace tallwick::platform::config
