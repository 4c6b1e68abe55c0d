#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tallwick::worker::state {

namespace detail {
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
}  // namespace detail

// A read-only map from normalised host names (lower case; exact names or "*." wildcard keys) to
// values, built once per snapshot and then read concurrently without locks.
template <class V>
class HostMap {
 public:
  HostMap() = default;
  explicit HostMap(std::unordered_map<std::string, V, detail::StringHash, std::equal_to<>> entries)
      : entries_(std::move(entries)) {}

  bool Contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }
  const V* Find(std::string_view key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  std::size_t Size() const noexcept { return entries_.size(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::unordered_map<std::string, V, detail::StringHash, std::equal_to<>> entries_;
};

template <class V>
using HostMapEntries = std::unordered_map<std::string, V, detail::StringHash, std::equal_to<>>;

}  // namespace tallwick::worker::state
