#pragma once

// The one place where host names are normalised and matched against a snapshot's maps: an exact
// name first, then a wildcard that replaces the left-most label. The request path normalises and
// matches without allocating when the name is already in normal form (the common case).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "models/host_name_validator.h"

namespace tallwick::worker::state {

class WorkerHostMatcher {
 public:
  // Trimmed, trailing dots (and white space between them) removed, lower case; nullopt for none,
  // blank or nothing left. A port suffix and inner characters stay. Normalising a normalised name
  // changes nothing.
  static std::optional<std::string> NormalizeHost(std::optional<std::string_view> text);

  // The same normal form as a view: into `text` when lowering changes nothing (no copy), else
  // into `storage`, which then holds the lowered name. Valid while both are.
  static std::optional<std::string_view> NormalizeHostView(std::optional<std::string_view> text,
                                                           std::string& storage);

  // Offers `accept` the keys that may serve `host`, best first: its normal form, then "*." and the
  // name without its left-most label when that is a bounded wildcard. Returns the first key
  // `accept` took (a view valid only during the call), or false when it took none.
  template <class Accept>
  static bool Match(std::optional<std::string_view> host, Accept&& accept) {
    std::string storage;
    const std::optional<std::string_view> n = NormalizeHostView(host, storage);
    if (!n || n->find('*') != std::string_view::npos) return false;
    if (accept(*n)) return true;
    const auto dot = n->find('.');
    if (dot == std::string_view::npos || dot == 0 || dot == n->size() - 1) return false;
    const std::string_view parent = n->substr(dot + 1);
    // Host names are at most 253 characters: longer ones build their key on the heap.
    std::array<char, 256> inline_key;
    std::string long_key;
    std::string_view candidate;
    if (parent.size() + 2 <= inline_key.size()) {
      inline_key[0] = '*';
      inline_key[1] = '.';
      parent.copy(inline_key.data() + 2, parent.size());
      candidate = std::string_view(inline_key.data(), parent.size() + 2);
    } else {
      long_key = "*.";
      long_key += parent;
      candidate = long_key;
    }
    return models::validation::HostNameValidator::IsBoundedWildcard(candidate) && accept(candidate);
  }

  // The key of `map` that serves `host` (see Match). `map` needs Contains(string_view).
  template <class Map>
  static std::optional<std::string> FindMatch(std::optional<std::string_view> host,
                                              const Map& map) {
    std::optional<std::string> key;
    Match(host, [&](std::string_view candidate) {
      if (!map.Contains(candidate)) return false;
      key.emplace(candidate);
      return true;
    });
    return key;
  }

  // The value of `map` that serves `host` (see Match), or nullptr. `map` needs Find(string_view)
  // returning a pointer.
  template <class Map>
  static auto FindValue(std::optional<std::string_view> host, const Map& map)
      -> decltype(map.Find(std::string_view())) {
    decltype(map.Find(std::string_view())) value = nullptr;
    Match(host, [&](std::string_view candidate) {
      value = map.Find(candidate);
      return value != nullptr;
    });
    return value;
  }
};

}  // namespace tallwick::worker::state
