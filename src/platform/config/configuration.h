#pragma once

// The built configuration: an immutable tree of sections, cheap to copy and to query from any
// thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick::platform::config {

// One key with its value, as a source delivers it. The key is a path ("Worker:Pool").
struct ConfigurationEntry {
  std::string key;
  std::string value;

  friend bool operator==(const ConfigurationEntry&, const ConfigurationEntry&) = default;
};

namespace detail {
struct ConfigurationData;
}

// A view of one path of a configuration. A section may have a value, children, both or neither
// (a path that no key reaches); it keeps the configuration it came from alive.
class ConfigurationSection {
 public:
  // The last segment of Path().
  std::string_view Key() const noexcept;
  // The full path, as the caller spelled it; for children, the spelling of the source that
  // introduced the key first.
  const std::string& Path() const noexcept { return path_; }
  std::optional<std::string> Value() const;
  // Whether the section has a value or children.
  bool Exists() const noexcept;
  // The immediate children, in the order of ChildKeyLess ("0", "1", "2", "10", then names).
  std::vector<ConfigurationSection> GetChildren() const;
  // The section at key below this one; key may itself be a path.
  ConfigurationSection GetSection(std::string_view key) const;
  std::optional<std::string> GetValue(std::string_view key) const;

 private:
  friend class Configuration;
  ConfigurationSection(std::shared_ptr<const detail::ConfigurationData> data, std::uint32_t node,
                       std::string path);

  std::shared_ptr<const detail::ConfigurationData> data_;
  std::uint32_t node_;  // kNoNode when no key reaches the path
  std::string path_;
};

class Configuration {
 public:
  // An empty configuration.
  Configuration();
  // Merges the entries in order: a later entry overrides an earlier one with the same key (case
  // aside); the first spelling of a key is kept.
  explicit Configuration(std::span<const ConfigurationEntry> entries);

  std::optional<std::string> GetValue(std::string_view path) const;
  ConfigurationSection GetSection(std::string_view path) const;
  // The top-level sections, in the order of ChildKeyLess.
  std::vector<ConfigurationSection> GetChildren() const;

 private:
  std::shared_ptr<const detail::ConfigurationData> data_;
};

}  // namespace tallwick::platform::config
