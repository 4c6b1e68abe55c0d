#pragma once

// An endpoint: what the router can select for a request (route template, methods, hosts, order)
// and the handler that answers it, with metadata that middleware reads (the proxy route behind
// it, whether it is the ACME challenge relay, ...).

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/http/server/request_pipeline.h"
#include "platform/http/server/routing/route_template.h"

namespace tallwick::platform::http {

// Typed, immutable items; at most one per type.
class EndpointMetadata {
 public:
  template <class T>
  EndpointMetadata& Add(std::shared_ptr<const T> item) {
    items_.emplace_back(std::type_index(typeid(T)), std::move(item));
    return *this;
  }
  template <class T>
  const T* Get() const noexcept {
    return static_cast<const T*>(Find(std::type_index(typeid(T))));
  }
  template <class T>
  std::shared_ptr<const T> GetShared() const noexcept {
    for (const auto& [type, item] : items_) {
      if (type == std::type_index(typeid(T))) return std::static_pointer_cast<const T>(item);
    }
    return nullptr;
  }

 private:
  const void* Find(std::type_index type) const noexcept;
  std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> items_;
};

// A host condition: an exact name ("www.example.com") or a one-level wildcard
// ("*.example.com" matches "a.example.com", not "example.com" nor "a.b.example.com").
// Compared without regard to ASCII case; lower-cased and without trailing dots when parsed.
struct HostPattern {
  std::string name;  // for a wildcard, the part after "*."
  bool wildcard = false;

  // Throws ArgumentError for an empty name or a misplaced "*".
  static HostPattern Parse(std::string_view text);
  // `host` without its port.
  bool Matches(std::string_view host) const noexcept;
};

// The host of an authority: without the port, and without trailing dots. "[::1]:8443" gives
// "[::1]".
std::string_view HostOfAuthority(std::string_view authority) noexcept;

class Endpoint {
 public:
  struct Definition {
    std::string display_name;
    std::string route;                 // a route template
    std::vector<std::string> methods;  // empty: any method
    std::vector<std::string> hosts;    // empty: any host
    int order = 0;                     // lower first
    EndpointMetadata metadata;
    std::shared_ptr<RequestHandler> handler;
  };

  // Throws ArgumentError for a malformed template or host, or a missing handler.
  static std::shared_ptr<const Endpoint> Create(Definition definition);

  const std::string& DisplayName() const noexcept { return display_name_; }
  const RouteTemplate& Route() const noexcept { return route_; }
  const std::vector<std::string>& Methods() const noexcept { return methods_; }
  const std::vector<HostPattern>& Hosts() const noexcept { return hosts_; }
  int Order() const noexcept { return order_; }
  const EndpointMetadata& Metadata() const noexcept { return metadata_; }
  RequestHandler& Handler() const noexcept { return *handler_; }

  bool AllowsMethod(std::string_view method) const noexcept;
  bool AllowsHost(std::string_view host) const noexcept;

 private:
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  Endpoint(ConstructionKey, Definition definition, RouteTemplate route,
           std::vector<HostPattern> hosts);

 private:
  std::string display_name_;
  RouteTemplate route_;
  std::vector<std::string> methods_;
  std::vector<HostPattern> hosts_;
  int order_;
  EndpointMetadata metadata_;
  std::shared_ptr<RequestHandler> handler_;
};

using EndpointList = std::vector<std::shared_ptr<const Endpoint>>;

}  // namespace tallwick::platform::http
