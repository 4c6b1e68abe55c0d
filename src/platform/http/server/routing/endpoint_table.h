#pragma once

// A set of endpoints compiled for matching: sorted by precedence (lower order, then the more
// specific template, then registration order) and indexed by host, so a request only looks at
// the endpoints for its own host, those for its parent domain's wildcard, and those for any host.
// Immutable once built; shared by every I/O thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/server/routing/endpoint.h"

namespace tallwick::platform::http {

class EndpointTable {
 public:
  explicit EndpointTable(const EndpointList& endpoints);

  // The endpoint for the request, its route values in `values` when given; null when none fits.
  const Endpoint* Match(std::string_view method, std::string_view authority, std::string_view path,
                        RouteValues* values = nullptr) const;

  std::size_t Size() const noexcept { return sorted_.size(); }

 private:
  // Host names compared without regard to ASCII case, looked up by string_view.
  struct HostHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view host) const noexcept;
  };
  struct HostEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };
  using HostIndex =
      std::unordered_map<std::string, std::vector<std::uint32_t>, HostHash, HostEqual>;

  // The first position of `candidates` (sorted) whose endpoint fits, or UINT32_MAX.
  std::uint32_t FirstMatch(const std::vector<std::uint32_t>& candidates, std::string_view method,
                           const PathSegments& path) const;

  EndpointList sorted_;
  HostIndex exact_;
  HostIndex wildcard_;
  std::vector<std::uint32_t> any_host_;
};

}  // namespace tallwick::platform::http
