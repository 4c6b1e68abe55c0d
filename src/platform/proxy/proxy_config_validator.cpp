/*
 * Gathers every problem in a configuration instead of stopping at the first. Clusters are checked
 * first and their ids collected into a set. Routes are then checked against that set, so a route
 * may reference a cluster listed anywhere in the configuration. Each reason quotes the id or value
 * it concerns.
 */
#include "platform/proxy/proxy_config_validator.h"

#include <exception>
#include <set>
#include <string_view>

#include "platform/http/server/routing/endpoint.h"
#include "platform/http/server/routing/route_template.h"
#include "platform/net/uri.h"
#include "platform/proxy/load_balancing_policy_registry.h"

namespace tallwick::platform::proxy {
namespace {

std::string Quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

void ValidateCluster(const ClusterConfig& cluster, std::set<std::string, std::less<>>& ids,
                     std::vector<std::string>& problems) {
  const std::string name = "Cluster " + Quoted(cluster.cluster_id);
  // An empty id is reported but never added to the set. Two clusters with empty ids give two
  // "empty id" reasons and no duplicate reason.
  if (cluster.cluster_id.empty()) {
    problems.push_back("A cluster has an empty id.");
  } else if (!ids.insert(cluster.cluster_id).second) {
    problems.push_back(name + " is defined more than once.");
  }
  if (!LoadBalancingPolicyRegistry::IsKnown(cluster.load_balancing_policy)) {
    problems.push_back(name + " names an unknown load-balancing policy " +
                       Quoted(cluster.load_balancing_policy) + ".");
  }
  if (cluster.http_request) {
    const HttpRequestSettings& request = *cluster.http_request;
    // Only these three exact strings pass. For example, "2" or "1.1 " is refused.
    if (request.version && *request.version != "1.0" && *request.version != "1.1" &&
        *request.version != "2.0") {
      problems.push_back(name + " asks for HTTP version " + Quoted(*request.version) +
                         "; the versions are '1.0', '1.1' and '2.0'.");
    }
    // A version policy without a version is refused, even when the policy itself is valid.
    if (request.version_policy && !request.version) {
      problems.push_back(name + " has an HTTP version policy but no HTTP version.");
    }
    // An infinite time-out is skipped before Duration is read. A duration of 0 ms, or a negative
    // one, is refused.
    if (request.activity_timeout && !request.activity_timeout->IsInfinite() &&
        request.activity_timeout->Duration().count() <= 0) {
      problems.push_back(name + " has an activity time-out that is not positive.");
    }
  }
  for (const auto& [id, destination] : cluster.destinations) {
    const auto uri = net::Uri::TryCreateAbsolute(destination.address);
    const std::string scheme = uri ? uri->Scheme() : std::string();
    // Each bad destination gives one reason, whether the address fails to parse, has another
    // scheme or has no host.
    if (!uri || (scheme != "http" && scheme != "https") || uri->Host().empty()) {
      problems.push_back(name + " destination " + Quoted(id) + " has address " +
                         Quoted(destination.address) +
                         ", which is not an absolute http or https URI.");
    }
  }
}

void ValidateRoute(const RouteConfig& route, const std::set<std::string, std::less<>>& clusters,
                   std::set<std::string, std::less<>>& ids, std::vector<std::string>& problems) {
  const std::string name = "Route " + Quoted(route.route_id);
  if (route.route_id.empty()) {
    problems.push_back("A route has an empty id.");
  } else if (!ids.insert(route.route_id).second) {
    problems.push_back(name + " is defined more than once.");
  }
  // A path without a leading '/' is reported once and is not parsed, so it does not also get a
  // template error. An empty path fails this check.
  if (!route.match_path.starts_with('/')) {
    problems.push_back(name + " has path " + Quoted(route.match_path) +
                       ", which does not begin with '/'.");
  } else {
    // The parsed template is discarded. Only the exception's message is kept, appended to the
    // reason.
    try {
      (void)http::RouteTemplate::Parse(route.match_path);
    } catch (const std::exception& error) {
      problems.push_back(name + " has an invalid path " + Quoted(route.match_path) + ": " +
                         error.what());
    }
  }
  // An empty host list skips this loop, and each host that fails to parse gives its own reason.
  for (const auto& host : route.match_hosts) {
    try {
      (void)http::HostPattern::Parse(host);
    } catch (const std::exception& error) {
      problems.push_back(name + " has an invalid host " + Quoted(host) + ": " + error.what());
    }
  }
  // The set holds every non-empty cluster id, including clusters with other problems. A route to
  // such a cluster gets no reason here, although the configuration is still refused for the
  // cluster's own problems.
  if (!clusters.contains(route.cluster_id)) {
    problems.push_back(name + " references unknown cluster " + Quoted(route.cluster_id) + ".");
  }
}

}  // namespace

// Clusters must be validated before routes, because ValidateRoute reads the cluster ids that
// ValidateCluster collects.
std::vector<std::string> ProxyConfigValidator::Validate(const ProxyConfig& config) {
  std::vector<std::string> problems;
  std::set<std::string, std::less<>> cluster_ids;
  for (const auto& cluster : config.clusters)
    ValidateCluster(cluster, cluster_ids, problems);
  std::set<std::string, std::less<>> route_ids;
  for (const auto& route : config.routes)
    ValidateRoute(route, cluster_ids, route_ids, problems);
  return problems;
}

}  // namespace tallwick::platform::proxy
