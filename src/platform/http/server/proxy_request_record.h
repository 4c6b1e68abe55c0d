#pragma once

// What the reverse proxy did with one request: a plain member of the request's context
// (HttpContext::ProxyRecord()), filled in place by the proxy's route handler and read by whatever
// looks at the request after it (the access log). The views point into the matched route's
// configuration and its cluster's destinations, which the context keeps alive with its endpoint.

#include <optional>
#include <span>
#include <string_view>

namespace tallwick::platform::http {

// One metadata entry of the matched route's configuration.
struct RouteMetadataEntry {
  std::string_view key;
  std::string_view value;
};

struct ProxyRequestRecord {
  bool reached_route = false;  // the request reached a proxy route's handler
  std::string_view route_id;
  std::string_view cluster_id;
  std::string_view destination_id;  // empty until a destination was chosen
  // The matched route's metadata, in key order (empty before a route was reached).
  std::span<const RouteMetadataEntry> route_metadata;

  // The matched route's metadata value under `key` (matched exactly), or nullopt.
  std::optional<std::string_view> RouteMetadata(std::string_view key) const noexcept {
    for (const RouteMetadataEntry& entry : route_metadata) {
      if (entry.key == key) return entry.value;
    }
    return std::nullopt;
  }
};

}  // namespace tallwick::platform::http
