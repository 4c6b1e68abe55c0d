/*
 * Builds the precedence-sorted endpoint list and three indexes of positions into it: any host,
 * exact host, and the wildcard parent domain. A request takes the first fitting position in each
 * index that applies and keeps the smallest. Positions are precedence ranks, so the smallest one
 * is the highest-precedence endpoint, whichever index it came from.
 */
#include "platform/http/server/routing/endpoint_table.h"

#include <algorithm>
#include <numeric>

#include "platform/http/common/http_chars.h"
#include "platform/http/common/http_headers.h"

namespace tallwick::platform::http {
namespace {

// Returned by FirstMatch when no candidate fits; as the largest uint32 value, std::min against it
// keeps any real position.
constexpr std::uint32_t kNone = UINT32_MAX;

}  // namespace

std::size_t EndpointTable::HostHash::operator()(std::string_view host) const noexcept {
  std::size_t hash = 14695981039346656037ull;  // FNV-1a over the lower-cased name
  for (const char c : host) {
    hash ^= static_cast<unsigned char>(AsciiLower(c));
    hash *= 1099511628211ull;
  }
  return hash;
}

bool EndpointTable::HostEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  return EqualsIgnoreCase(a, b);
}

EndpointTable::EndpointTable(const EndpointList& endpoints) {
  std::vector<std::size_t> order(endpoints.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting indices with stable_sort keeps registration order among endpoints that have equal
  // order and equally specific templates.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Endpoint& x = *endpoints[a];
    const Endpoint& y = *endpoints[b];
    if (x.Order() != y.Order()) return x.Order() < y.Order();
    return RouteTemplate::CompareSpecificity(x.Route(), y.Route()) < 0;
  });
  sorted_.reserve(endpoints.size());
  for (const std::size_t index : order)
    sorted_.push_back(endpoints[index]);

  for (std::uint32_t position = 0; position < sorted_.size(); ++position) {
    const Endpoint& endpoint = *sorted_[position];
    if (endpoint.Hosts().empty()) {
      any_host_.push_back(position);
      continue;
    }
    for (const HostPattern& host : endpoint.Hosts()) {
      std::vector<std::uint32_t>& list = (host.wildcard ? wildcard_ : exact_)[host.name];
      // Two patterns of one endpoint with the same name reach the same list. Positions arrive in
      // increasing order, so checking only the last entry keeps each list sorted and free of
      // duplicates.
      if (list.empty() || list.back() != position) list.push_back(position);
    }
  }
}

std::uint32_t EndpointTable::FirstMatch(const std::vector<std::uint32_t>& candidates,
                                        std::string_view method, const PathSegments& path) const {
  for (const std::uint32_t position : candidates) {
    const Endpoint& endpoint = *sorted_[position];
    if (endpoint.AllowsMethod(method) && endpoint.Route().Match(path)) return position;
  }
  return kNone;
}

const Endpoint* EndpointTable::Match(std::string_view method, std::string_view authority,
                                     std::string_view path, RouteValues* values) const {
  const PathSegments segments(path);
  const std::string_view host = HostOfAuthority(authority);
  std::uint32_t best = FirstMatch(any_host_, method, segments);
  if (!exact_.empty()) {
    if (const auto it = exact_.find(host); it != exact_.end()) {
      best = std::min(best, FirstMatch(it->second, method, segments));
    }
  }
  if (!wildcard_.empty()) {
    const std::size_t dot = host.find('.');
    // The key is everything after the first dot, so "a.b.example.com" looks up "b.example.com" and
    // never reaches "*.example.com"; dot > 0 skips a host that starts with a dot.
    if (dot != std::string_view::npos && dot > 0) {
      if (const auto it = wildcard_.find(host.substr(dot + 1)); it != wildcard_.end()) {
        best = std::min(best, FirstMatch(it->second, method, segments));
      }
    }
  }
  if (best == kNone) return nullptr;
  const Endpoint& endpoint = *sorted_[best];
  // Only the winner is matched again with `values`, so values are written once rather than by
  // every candidate that was tried.
  if (values != nullptr) endpoint.Route().Match(segments, values);
  return &endpoint;
}

}  // namespace tallwick::platform::http
