/*
 * Builds an immutable tree from merged entries and answers queries over it. BuildData splits each
 * folded key at the delimiter, gives each new prefix path a node registered in by_path, and sets
 * the last node's value, so a later entry overwrites an earlier one. Children are sorted once,
 * after all entries. Sections share the data through a shared_ptr and carry their path as spelled,
 * while lookups go through Find with the folded full path.
 */
#include "platform/config/configuration.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "platform/config/configuration_keys.h"

namespace tallwick::platform::config {
namespace detail {

struct ConfigurationNode {
  std::string key;  // the last segment, as first spelled
  std::optional<std::string> value;
  std::vector<std::uint32_t> children;  // in ChildKeyLess order
};

// Nodes live in one array (index 0 is the root) and are found by their folded full path, so a
// lookup costs one hash of the path whatever its depth.
struct ConfigurationData {
  static constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

  std::vector<ConfigurationNode> nodes;
  std::unordered_map<std::string, std::uint32_t> by_path;  // the root is not listed

  // Folds the caller's spelling, so every spelling that folds to the same path reaches the same
  // node; a miss gives kNoNode.
  std::uint32_t Find(std::string_view path) const {
    const auto it = by_path.find(FoldKey(path));
    return it == by_path.end() ? kNoNode : it->second;
  }
};

}  // namespace detail

namespace {

using detail::ConfigurationData;

std::string JoinPath(std::string_view parent, std::string_view key) {
  std::string path;
  path.reserve(parent.size() + 1 + key.size());
  path.append(parent).push_back(kKeyDelimiter);
  path.append(key);
  return path;
}

std::shared_ptr<const ConfigurationData> BuildData(std::span<const ConfigurationEntry> entries) {
  auto data = std::make_shared<ConfigurationData>();
  auto& nodes = data->nodes;
  nodes.emplace_back();
  for (const ConfigurationEntry& entry : entries) {
    const std::string folded = FoldKey(entry.key);
    std::uint32_t parent = 0;
    std::size_t start = 0;
    for (;;) {
      const std::size_t delimiter = folded.find(kKeyDelimiter, start);
      const std::size_t end = delimiter == std::string::npos ? folded.size() : delimiter;
      const auto next = static_cast<std::uint32_t>(nodes.size());
      // Each prefix of the folded key is tried: only a new prefix gets a node, at index next. With
      // "A:B" then "a:C" folding to the same first segment, the node for "A" is reused and keeps
      // the spelling "A".
      const auto [it, inserted] = data->by_path.try_emplace(folded.substr(0, end), next);
      if (inserted) {
        // The segment is cut from the original key at offsets found in the folded key, so folding
        // must keep the key's length.
        nodes.push_back({entry.key.substr(start, end - start), std::nullopt, {}});
        nodes[parent].children.push_back(next);
      }
      parent = it->second;
      if (delimiter == std::string::npos) break;
      start = delimiter + 1;
    }
    // Only the last node of the path gets the value; the nodes on the way stay valueless unless an
    // entry names them.
    nodes[parent].value = entry.value;
  }
  // Sorting waits until every node exists; children are indexes, not pointers, so the growth of
  // nodes while building does not invalidate them.
  for (auto& node : nodes) {
    std::sort(node.children.begin(), node.children.end(), [&](std::uint32_t a, std::uint32_t b) {
      return ChildKeyLess(nodes[a].key, nodes[b].key);
    });
  }
  return data;
}

}  // namespace

ConfigurationSection::ConfigurationSection(std::shared_ptr<const ConfigurationData> data,
                                           std::uint32_t node, std::string path)
    : data_(std::move(data)), node_(node), path_(std::move(path)) {}

std::string_view ConfigurationSection::Key() const noexcept {
  return LastSegment(path_);
}

std::optional<std::string> ConfigurationSection::Value() const {
  if (node_ == ConfigurationData::kNoNode) return std::nullopt;
  return data_->nodes[node_].value;
}

bool ConfigurationSection::Exists() const noexcept {
  // Nodes exist only on the way to a key with a value.
  return node_ != ConfigurationData::kNoNode;
}

// A missing section has no children; each child's path is this section's spelling joined with the
// child's first spelling.
std::vector<ConfigurationSection> ConfigurationSection::GetChildren() const {
  std::vector<ConfigurationSection> children;
  if (node_ == ConfigurationData::kNoNode) return children;
  const auto& indexes = data_->nodes[node_].children;
  children.reserve(indexes.size());
  for (const std::uint32_t child : indexes) {
    children.push_back(
        ConfigurationSection(data_, child, JoinPath(path_, data_->nodes[child].key)));
  }
  return children;
}

// A miss creates nothing: the section keeps the requested path with kNoNode, so Exists is false
// and Value empty, and a GetSection chained from it still looks up the longer path.
ConfigurationSection ConfigurationSection::GetSection(std::string_view key) const {
  std::string path = JoinPath(path_, key);
  const std::uint32_t node = data_->Find(path);
  return ConfigurationSection(data_, node, std::move(path));
}

std::optional<std::string> ConfigurationSection::GetValue(std::string_view key) const {
  return GetSection(key).Value();
}

Configuration::Configuration() : Configuration(std::span<const ConfigurationEntry>{}) {}

Configuration::Configuration(std::span<const ConfigurationEntry> entries)
    : data_(BuildData(entries)) {}

std::optional<std::string> Configuration::GetValue(std::string_view path) const {
  return GetSection(path).Value();
}

ConfigurationSection Configuration::GetSection(std::string_view path) const {
  // At top level the path is used as given, with no parent joined in front.
  return ConfigurationSection(data_, data_->Find(path), std::string(path));
}

// The root, at index 0, is never listed in by_path, so its children are read from it directly.
std::vector<ConfigurationSection> Configuration::GetChildren() const {
  std::vector<ConfigurationSection> children;
  const auto& indexes = data_->nodes.front().children;
  children.reserve(indexes.size());
  for (const std::uint32_t child : indexes) {
    children.push_back(ConfigurationSection(data_, child, data_->nodes[child].key));
  }
  return children;
}

}  // namespace tallwick::platform::config
