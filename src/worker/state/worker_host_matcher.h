#pragma once

// The one place where host names are normalised and matched against a snapshot's maps: an exact
// name first, then a wildcard that replaces the left-most label.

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

  // The key of `map` that serves `host`: the exact name, else "*." and the name without its
  // left-most label when that is a bounded wildcard. `map` needs Contains(string_view).
  template <class Map>
  static std::optional<std::string> FindMatch(std::optional<std::string_view> host,
                                              const Map& map) {
    auto n = NormalizeHost(host);
    if (!n || n->find('*') != std::string::npos) return std::nullopt;
    if (map.Contains(*n)) return n;
    const auto dot = n->find('.');
    if (dot == std::string::npos || dot == 0 || dot == n->size() - 1) return std::nullopt;
    std::string candidate = "*." + n->substr(dot + 1);
    if (!map.Contains(candidate)) return std::nullopt;
    const auto normalized = NormalizeHost(candidate);
    if (!normalized ||
        !models::validation::HostNameValidator::IsBoundedWildcard(std::string_view(*normalized))) {
      return std::nullopt;
    }
    return candidate;
  }
};

}  // namespace tallwick::worker::state
