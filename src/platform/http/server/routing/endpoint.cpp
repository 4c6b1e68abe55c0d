/*
 * Builds endpoints from definitions and answers which hosts and methods they accept. Create
 * rejects a definition without a handler and parses its route and host patterns, any of which may
 * throw, before the immutable shared endpoint is built. An empty method or host list accepts
 * everything. Host patterns and HostOfAuthority both drop trailing dots, and matching ignores
 * case.
 */
#include "platform/http/server/routing/endpoint.h"

#include <algorithm>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/http/common/http_headers.h"

namespace tallwick::platform::http {
namespace {

// Every trailing dot goes, as the worker's host normalisation drops them: "a.example.." names
// the site of "a.example", so a route's host and a request's host must not keep one of them.
std::string_view WithoutTrailingDots(std::string_view host) noexcept {
  while (host.ends_with('.'))
    host.remove_suffix(1);
  return host;
}

}  // namespace

const void* EndpointMetadata::Find(std::type_index type) const noexcept {
  for (const auto& [item_type, item] : items_) {
    if (item_type == type) return item.get();
  }
  return nullptr;
}

HostPattern HostPattern::Parse(std::string_view text) {
  HostPattern pattern;
  // '*.example.com' becomes a wildcard named 'example.com'. Only a leading '*.' is accepted; any
  // other '*' throws below.
  if (text.starts_with("*.")) {
    pattern.wildcard = true;
    text.remove_prefix(2);
  }
  text = WithoutTrailingDots(text);
  // Checked after the dots are stripped, so '.' or '*.' alone is rejected as empty.
  if (text.empty() || text.find('*') != std::string_view::npos) {
    throw ArgumentError("hosts", "Invalid host pattern '" + std::string(text) + "'.");
  }
  pattern.name = AsciiLower(text);
  return pattern;
}

bool HostPattern::Matches(std::string_view host) const noexcept {
  if (!wildcard) return EqualsIgnoreCase(host, name);
  const std::size_t dot = host.find('.');
  // A wildcard needs a non-empty first label, and everything after the first dot must equal the
  // name. 'a.example.com' matches '*.example.com'; 'example.com', '.example.com' and
  // 'a.b.example.com' do not.
  return dot != std::string_view::npos && dot > 0 && EqualsIgnoreCase(host.substr(dot + 1), name);
}

std::string_view HostOfAuthority(std::string_view authority) noexcept {
  std::string_view host = authority;
  if (host.starts_with('[')) {
    // A bracketed IPv6 literal keeps its brackets and loses the port: '[::1]:8080' gives '[::1]'.
    // Without a closing bracket the authority stays whole.
    const std::size_t close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(0, close + 1);
  } else {
    const std::size_t colon = host.rfind(':');
    // The port is cut only when there is exactly one colon, so 'host:80' gives 'host' and a bare
    // '::1' is left as it is.
    if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  }
  return WithoutTrailingDots(host);
}

std::shared_ptr<const Endpoint> Endpoint::Create(Definition definition) {
  if (!definition.handler) throw ArgumentError("handler", "An endpoint needs a handler.");
  RouteTemplate route = RouteTemplate::Parse(definition.route);
  std::vector<HostPattern> hosts;
  hosts.reserve(definition.hosts.size());
  for (const std::string& host : definition.hosts)
    hosts.push_back(HostPattern::Parse(host));
  return std::make_shared<const Endpoint>(ConstructionKey{}, std::move(definition),
                                          std::move(route), std::move(hosts));
}

Endpoint::Endpoint(ConstructionKey, Definition definition, RouteTemplate route,
                   std::vector<HostPattern> hosts)
    : display_name_(std::move(definition.display_name)),
      route_(std::move(route)),
      methods_(std::move(definition.methods)),
      hosts_(std::move(hosts)),
      order_(definition.order),
      metadata_(std::move(definition.metadata)),
      handler_(std::move(definition.handler)) {}

bool Endpoint::AllowsMethod(std::string_view method) const noexcept {
  // With no methods listed, every method is allowed; listed names compare ignoring case.
  if (methods_.empty()) return true;
  return std::any_of(methods_.begin(), methods_.end(),
                     [&](const std::string& m) { return EqualsIgnoreCase(m, method); });
}

bool Endpoint::AllowsHost(std::string_view host) const noexcept {
  if (hosts_.empty()) return true;
  return std::any_of(hosts_.begin(), hosts_.end(),
                     [&](const HostPattern& p) { return p.Matches(host); });
}

}  // namespace tallwick::platform::http
