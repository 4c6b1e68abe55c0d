/*
 * Turns a worker bootstrap into the reverse proxy's routes and clusters and publishes them as an
 * immutable snapshot. Apply builds a new InMemoryProxyConfig from every present site through
 * AddSite. Publish then swaps it into current_ and signals the change token of the snapshot it
 * replaced, so readers holding the old one learn to reload. GetConfig and Current both return the
 * snapshot current at the time of the call. Each cluster carries a hash of its site's upstream CA
 * thumbprints in its metadata.
 */
#include "worker/upstream/in_memory_proxy_config_provider.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "models/enums.h"
#include "platform/core/text.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/sha256.h"
#include "worker/state/worker_host_matcher.h"

namespace tallwick::worker::upstream {
namespace {

namespace proxy = platform::proxy;
using models::SiteFeatures;

// The texts of a list, leaving out absent entries.
template <class T>
auto Present(const models::List<T>& list) {
  // Holds pointers into the list, so the list must outlive the result; an absent list gives an
  // empty vector.
  std::vector<const T*> items;
  if (list) {
    for (const auto& item : *list) {
      if (item) items.push_back(&*item);
    }
  }
  return items;
}

// The host names of a list that name a host, without surrounding white space (as the runtime
// snapshot binds them) and otherwise unchanged. Absent, blank and dots-only entries, which the
// snapshot skips, are left out: the engine refuses an empty host pattern.
std::vector<std::string> HostNames(const models::List<std::string>& list) {
  std::vector<std::string> names;
  for (const std::string* name : Present(list)) {
    // NormalizeHost only decides whether the entry is kept; the stored name is the trimmed
    // original, not the normalized form.
    if (state::WorkerHostMatcher::NormalizeHost(std::string_view(*name))) {
      names.emplace_back(platform::TrimWhiteSpace(*name));
    }
  }
  return names;
}

std::optional<proxy::HttpRequestSettings> RequestSettings(const models::SiteModel& site) {
  const bool grpc = models::HasFlag(site.Features, SiteFeatures::EnableGrpc);
  // Gives nullopt when neither gRPC nor an activity timeout is set, so the cluster keeps the
  // engine's defaults.
  if (!grpc && !site.ActivityTimeoutSeconds) return std::nullopt;
  proxy::HttpRequestSettings settings;
  if (grpc) {
    // gRPC pins requests to exactly HTTP/2, with no fallback to another version.
    settings.version = "2.0";
    settings.version_policy = proxy::HttpVersionPolicy::RequestVersionExact;
  }
  if (site.ActivityTimeoutSeconds) {
    // -1 means no activity timeout; any other value, 0 included, is taken as seconds, e.g. 90
    // gives 90 s.
    settings.activity_timeout =
        *site.ActivityTimeoutSeconds == -1
            ? proxy::ActivityTimeout::Infinite()
            : proxy::ActivityTimeout::Of(std::chrono::seconds(*site.ActivityTimeoutSeconds));
  }
  return settings;
}

std::optional<proxy::HttpClientSettings> ClientSettings(const models::SiteModel& site) {
  // Certificate checking toward the origin is turned off only by this flag; otherwise the client
  // settings stay unset.
  if (!models::HasFlag(site.Features, SiteFeatures::IgnoreOriginCertificateVerification)) {
    return std::nullopt;
  }
  return proxy::HttpClientSettings{.dangerous_accept_any_server_certificate = true};
}

void AddSite(const models::SiteModel& site, std::vector<proxy::RouteConfig>& routes,
             std::vector<proxy::ClusterConfig>& clusters) {
  const std::string site_id = site.SiteId.ToStringN();
  // Disabled routes are skipped. A route with no usable host names of its own falls back to the
  // site's names, and with neither it is dropped.
  for (const models::RouteModel* route : Present(site.Routes)) {
    if (!route->IsEnabled) continue;
    std::vector<std::string> hosts = HostNames(route->Hosts);
    if (hosts.empty()) hosts = HostNames(site.HostNames);
    if (hosts.empty()) continue;
    const std::string route_id = route->RouteId.ToStringN();
    routes.push_back(proxy::RouteConfig{
        .route_id = route_id,
        .cluster_id = route->ClusterId.ToStringN(),
        .match_hosts = std::move(hosts),
        .match_path = route->MatchPath.value_or(std::string()),
        .order = route->Order,
        .metadata = {{"SiteId", site_id}, {"RouteId", route_id}},
    });
  }
  // Computed once per site, so every cluster of a site carries the same settings and hash.
  const auto request_settings = RequestSettings(site);
  const auto client_settings = ClientSettings(site);
  const std::string bundle_hash =
      InMemoryProxyConfigProvider::ComputeBundleHash(site.UpstreamCertificateAuthorities);
  // Clusters are added even when no route refers to them or none of their destinations is enabled.
  for (const models::ClusterModel* cluster : Present(site.Clusters)) {
    proxy::ClusterConfig config{
        .cluster_id = cluster->ClusterId.ToStringN(),
        .load_balancing_policy = cluster->LoadBalancingPolicy.value_or(std::string()),
        .destinations = {},
        .http_request = request_settings,
        .http_client = client_settings,
        .metadata = {{"SiteId", site_id}, {"UpstreamCaBundleHash", bundle_hash}},
    };
    for (const models::DestinationModel* destination : Present(cluster->Destinations)) {
      if (!destination->IsEnabled) continue;
      // A repeated id keeps the later destination.
      config.destinations.insert_or_assign(
          destination->DestinationId.ToStringN(),
          proxy::DestinationConfig{.address = destination->Address.value_or(std::string())});
    }
    clusters.push_back(std::move(config));
  }
}

}  // namespace

InMemoryProxyConfigProvider::InMemoryProxyConfig::InMemoryProxyConfig(
    std::vector<platform::proxy::RouteConfig> routes_in,
    std::vector<platform::proxy::ClusterConfig> clusters_in) {
  routes = std::move(routes_in);
  clusters = std::move(clusters_in);
  // The token comes from this snapshot's own source, so signalling this object reaches only the
  // readers that hold its token.
  change_token = change_source_.Token();
}

// Starts with an empty snapshot, so GetConfig never returns null and Publish always has a previous
// snapshot to signal.
InMemoryProxyConfigProvider::InMemoryProxyConfigProvider()
    : current_(std::make_shared<InMemoryProxyConfig>(std::vector<proxy::RouteConfig>{},
                                                     std::vector<proxy::ClusterConfig>{})) {}

std::shared_ptr<const platform::proxy::ProxyConfig> InMemoryProxyConfigProvider::GetConfig() const {
  return current_.Load();
}

std::shared_ptr<const InMemoryProxyConfigProvider::InMemoryProxyConfig>
InMemoryProxyConfigProvider::Current() const {
  return current_.Load();
}

void InMemoryProxyConfigProvider::Apply(const models::WorkerBootstrapModel& bootstrap) {
  Publish(Build(bootstrap));
}

std::shared_ptr<InMemoryProxyConfigProvider::InMemoryProxyConfig>
InMemoryProxyConfigProvider::Build(const models::WorkerBootstrapModel& bootstrap) {
  // Sites are handled in list order; routes and clusters are appended with no de-duplication of
  // ids across sites.
  std::vector<proxy::RouteConfig> routes;
  std::vector<proxy::ClusterConfig> clusters;
  for (const models::SiteModel* site : Present(bootstrap.Sites))
    AddSite(*site, routes, clusters);
  return std::make_shared<InMemoryProxyConfig>(std::move(routes), std::move(clusters));
}

void InMemoryProxyConfigProvider::Publish(std::shared_ptr<InMemoryProxyConfig> next) {
  // The swap happens before the signal, so a reader that reacts to the old snapshot's signal loads
  // the new config.
  const std::shared_ptr<InMemoryProxyConfig> previous = current_.Exchange(std::move(next));
  previous->SignalChange();
}

std::string InMemoryProxyConfigProvider::ComputeBundleHash(
    const models::List<models::UpstreamCaModel>& upstreamCas) {
  std::vector<std::string> thumbprints;
  for (const models::UpstreamCaModel* ca : Present(upstreamCas))
    thumbprints.push_back(ca->ThumbprintSha256.value_or(std::string()));
  // With no present CA the hash is empty, not the hash of an empty string.
  if (thumbprints.empty()) return std::string();
  // Sorting makes the hash independent of CA order: {"b","a"} and {"a","b"} both join to "a|b".
  std::sort(thumbprints.begin(), thumbprints.end());
  std::string joined;
  for (std::size_t i = 0; i < thumbprints.size(); ++i) {
    if (i > 0) joined += '|';
    joined += thumbprints[i];
  }
  // The hex SHA-256 of the joined text, lowercased.
  return platform::AsciiLower(platform::crypto::Sha256Hex(platform::crypto::AsBytes(joined)));
}

}  // namespace tallwick::worker::upstream
