/*
 * Unit tests pin down how InMemoryProxyConfigProvider turns a worker bootstrap model into proxy
 * route and cluster configuration. The small builders below assemble models with every list
 * present, so each test changes only the field it checks, calls Apply, and reads the result
 * through GetConfig. The tests cover the empty starting state, route and host mapping, the
 * dropping of unusable host names, cluster and destination mapping, site features becoming
 * per-cluster settings, and the CA bundle hash. The last test covers the order in which Apply
 * publishes a new configuration and cancels the previous change token.
 */
#include "worker/upstream/in_memory_proxy_config_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "models/enums.h"

namespace tallwick::worker::upstream {
namespace {

using models::SiteFeatures;
using platform::Guid;
using platform::proxy::ActivityTimeout;
using platform::proxy::ClusterConfig;
using platform::proxy::HttpVersionPolicy;
using platform::proxy::RouteConfig;
using ::testing::ElementsAre;
using ::testing::Pair;

// Fixed ids written in mixed case. The expected outputs below use 32 lower-case hex digits without
// hyphens, so kSite must come out as "0a1b2c3d00004000800000000000000a" whatever case went in.
const Guid kSite = Guid::Parse("0A1B2C3D-0000-4000-8000-00000000000A");
const Guid kCluster = Guid::Parse("CCCCCCCC-0000-4000-8000-000000000001");
const Guid kOtherCluster = Guid::Parse("CCCCCCCC-0000-4000-8000-000000000002");

// Builds a GUID whose last group is n right-aligned in zeros. For example, Id(12) gives
// "00000000-0000-4000-8000-000000000012". This suits non-negative n of at most 12 digits.
Guid Id(int n) {
  std::string text = "00000000-0000-4000-8000-" + std::string(12, '0');
  const std::string digits = std::to_string(n);
  // Overwrites the tail of the twelve zeros with the digits, so the text keeps its length and its
  // hyphen positions.
  text.replace(text.size() - digits.size(), digits.size(), digits);
  return Guid::Parse(text);
}

// A route of kSite, enabled unless told otherwise. Hosts, MatchPath and Order stay unset so that
// the provider's defaults show in the output.
models::RouteModel Route(Guid id, Guid cluster, bool enabled = true) {
  models::RouteModel route;
  route.RouteId = id;
  route.SiteId = kSite;
  route.ClusterId = cluster;
  route.IsEnabled = enabled;
  return route;
}

models::DestinationModel Destination(Guid id, std::string address, bool enabled = true) {
  models::DestinationModel destination;
  destination.DestinationId = id;
  destination.Address = std::move(address);
  destination.IsEnabled = enabled;
  return destination;
}

// Destinations is emplaced even when no destination is given, so the list is present but empty
// rather than absent. LoadBalancingPolicy stays unset, which the provider turns into
// "PowerOfTwoChoices" as a later test expects.
models::ClusterModel Cluster(Guid id, std::vector<models::DestinationModel> destinations) {
  models::ClusterModel cluster;
  cluster.ClusterId = id;
  cluster.SiteId = kSite;
  cluster.Destinations.emplace();
  for (auto& d : destinations)
    cluster.Destinations->emplace_back(std::move(d));
  return cluster;
}

// Every site gets the same two host names, one of them mixed-case with a trailing dot, so the
// mapping test can show that names reach the route unchanged.
models::SiteModel Site(std::vector<models::RouteModel> routes,
                       std::vector<models::ClusterModel> clusters) {
  models::SiteModel site;
  site.SiteId = kSite;
  site.HostNames = std::vector<std::optional<std::string>>{"www.example.com", "*.Example.org."};
  site.Routes.emplace();
  for (auto& r : routes)
    site.Routes->emplace_back(std::move(r));
  site.Clusters.emplace();
  for (auto& c : clusters)
    site.Clusters->emplace_back(std::move(c));
  return site;
}

models::WorkerBootstrapModel Bootstrap(std::vector<models::SiteModel> sites) {
  models::WorkerBootstrapModel bootstrap;
  bootstrap.Sites.emplace();
  for (auto& s : sites)
    bootstrap.Sites->emplace_back(std::move(s));
  return bootstrap;
}

// Only the thumbprint of each authority is set, which is all the hash tests compare against.
models::List<models::UpstreamCaModel> Authorities(std::vector<std::string> thumbprints) {
  // EmptyList gives a present but empty list, unlike std::nullopt, and the hash test checks both
  // separately.
  models::List<models::UpstreamCaModel> list = models::EmptyList<models::UpstreamCaModel>();
  for (auto& t : thumbprints) {
    models::UpstreamCaModel ca;
    ca.ThumbprintSha256 = std::move(t);
    list->emplace_back(std::move(ca));
  }
  return list;
}

// Before any Apply there is already a configuration with no routes or clusters. Its token can be
// cancelled but has not been, so a consumer can register for the first Apply.
TEST(InMemoryProxyConfigProvider, StartsEmpty) {
  InMemoryProxyConfigProvider provider;
  const auto config = provider.GetConfig();
  EXPECT_TRUE(config->routes.empty());
  EXPECT_TRUE(config->clusters.empty());
  EXPECT_TRUE(config->change_token.CanBeCanceled());
  EXPECT_FALSE(config->change_token.IsCancellationRequested());
}

TEST(InMemoryProxyConfigProvider, MapsRoutesWithIdsHostsPathOrderAndMetadata) {
  auto own_hosts = Route(Id(2), kCluster);
  own_hosts.Hosts = std::vector<std::optional<std::string>>{"API.example.com"};
  own_hosts.MatchPath = "/api/{**rest}";
  own_hosts.Order = -5;
  // Three routes go in, in this order: Id(1), the disabled Id(9), and own_hosts. The output keeps
  // the enabled ones in input order, so Id(1) is first and own_hosts is second.
  const auto bootstrap =
      Bootstrap({Site({Route(Id(1), kCluster), Route(Id(9), kCluster, false), own_hosts},
                      {Cluster(kCluster, {})})});
  InMemoryProxyConfigProvider provider;
  provider.Apply(bootstrap);

  const auto config = provider.GetConfig();
  // Two enabled routes; the disabled one is left out.
  ASSERT_EQ(config->routes.size(), 2u);
  const RouteConfig& first = config->routes[0];
  // Route and cluster ids come out as lower-case hex digits with the hyphens removed.
  EXPECT_EQ(first.route_id, "00000000000040008000000000000001");
  EXPECT_EQ(first.cluster_id, "cccccccc000040008000000000000001");
  // Empty Hosts: the site's host names, unchanged.
  EXPECT_THAT(first.match_hosts, ElementsAre("www.example.com", "*.Example.org."));
  // With MatchPath and Order unset, the route matches every path and keeps order 0.
  EXPECT_EQ(first.match_path, "/{**catch-all}");
  EXPECT_EQ(first.order, 0);
  // The metadata repeats both the route id and the site id in the same 32-digit form.
  EXPECT_THAT(first.metadata, ElementsAre(Pair("RouteId", "00000000000040008000000000000001"),
                                          Pair("SiteId", "0a1b2c3d00004000800000000000000a")));
  const RouteConfig& second = config->routes[1];
  EXPECT_EQ(second.route_id, "00000000000040008000000000000002");
  // The route's own host list replaces the site's names entirely, and its letter case is kept.
  EXPECT_THAT(second.match_hosts, ElementsAre("API.example.com"));
  EXPECT_EQ(second.match_path, "/api/{**rest}");
  EXPECT_EQ(second.order, -5);
}

TEST(InMemoryProxyConfigProvider, HostNamesThatNameNoHostNeverReachTheEngine) {
  // Blank and dots-only names are left out and white space around a name goes; a route whose own
  // hosts are all unusable takes the site's names.
  auto unusable_own = Route(Id(2), kCluster);
  // None of these three entries leaves a usable name, so this route falls back to the site's names
  // just as a route with no Hosts does.
  unusable_own.Hosts = std::vector<std::optional<std::string>>{"", "\xC2\xA0", "..."};
  auto site = Site({Route(Id(1), kCluster), unusable_own}, {Cluster(kCluster, {})});
  site.HostNames = std::vector<std::optional<std::string>>{
      "", " \t", std::nullopt, "\xE3\x80\x80www.example.com\xE2\x80\x83", "."};
  // A site without a usable name: its route would otherwise serve every host.
  auto nameless = Site({Route(Id(3), kOtherCluster)}, {Cluster(kOtherCluster, {})});
  nameless.HostNames = std::vector<std::optional<std::string>>{"", "\xE2\x80\xA8"};
  InMemoryProxyConfigProvider provider;
  provider.Apply(Bootstrap({site, nameless}));

  const auto config = provider.GetConfig();
  // Three routes go in and two come out, because the nameless site's route is dropped rather than
  // left matching every host. Its cluster still appears, which gives two clusters.
  ASSERT_EQ(config->routes.size(), 2u);
  for (const RouteConfig& route : config->routes)
    EXPECT_THAT(route.match_hosts, ElementsAre("www.example.com")) << route.route_id;
  EXPECT_EQ(config->clusters.size(), 2u);
}

TEST(InMemoryProxyConfigProvider, MapsClustersWithEnabledDestinationsAndMetadata) {
  // Four destinations go in: one is disabled, and two share Id(3).
  auto cluster = Cluster(kCluster, {Destination(Id(1), "http://10.0.0.1:8080"),
                                    Destination(Id(2), "http://10.0.0.2:8080", false),
                                    Destination(Id(3), "https://first.example"),
                                    Destination(Id(3), "https://second.example")});
  cluster.LoadBalancingPolicy = "RoundRobin";
  // A second cluster that has only a disabled destination and no policy of its own.
  auto disabled_only = Cluster(kOtherCluster, {Destination(Id(4), "http://x", false)});
  // The cluster that no route uses is handed over too.
  const auto bootstrap = Bootstrap({Site({Route(Id(1), kCluster)}, {cluster, disabled_only})});
  InMemoryProxyConfigProvider provider;
  provider.Apply(bootstrap);

  const auto config = provider.GetConfig();
  ASSERT_EQ(config->clusters.size(), 2u);
  // Clusters come out in input order, so kCluster is at index 0.
  const ClusterConfig& c = config->clusters[0];
  EXPECT_EQ(c.cluster_id, "cccccccc000040008000000000000001");
  EXPECT_EQ(c.load_balancing_policy, "RoundRobin");
  // Destinations are keyed by their id in 32-digit form. The disabled Id(2) is dropped and the two
  // Id(3) entries collapse into one, so four go in and two come out.
  ASSERT_EQ(c.destinations.size(), 2u);
  EXPECT_EQ(c.destinations.at("00000000000040008000000000000001").address, "http://10.0.0.1:8080");
  // A repeated id keeps the later destination.
  EXPECT_EQ(c.destinations.at("00000000000040008000000000000003").address,
            "https://second.example");
  // The bundle hash key is present even when the site has no authorities; its value is then empty.
  EXPECT_THAT(c.metadata, ElementsAre(Pair("SiteId", "0a1b2c3d00004000800000000000000a"),
                                      Pair("UpstreamCaBundleHash", "")));
  // A site without features or a timeout produces neither request settings nor client settings.
  EXPECT_FALSE(c.http_request.has_value());
  EXPECT_FALSE(c.http_client.has_value());

  // The unset policy becomes "PowerOfTwoChoices". A cluster with only disabled destinations is
  // still emitted, with an empty destination map.
  EXPECT_EQ(config->clusters[1].load_balancing_policy, "PowerOfTwoChoices");
  EXPECT_TRUE(config->clusters[1].destinations.empty());
}

TEST(InMemoryProxyConfigProvider, SiteFeaturesBecomeRequestAndClientSettingsOfEveryCluster) {
  // Each case gives the site's Features and ActivityTimeoutSeconds, then the expected result:
  // whether request settings exist, the HTTP version, the activity timeout, and whether the client
  // accepts any certificate.
  struct Case {
    std::string name;
    SiteFeatures features;
    std::optional<std::int32_t> activity_timeout_seconds;
    bool has_request_settings;
    std::optional<std::string> version;
    std::optional<ActivityTimeout> activity_timeout;
    bool accept_any_certificate;
  };
  // Worked mappings: -1 seconds becomes Infinite, 30 becomes 30 s, and 0 becomes a zero timeout
  // rather than none. EnableGrpc sets version "2.0". IgnoreOriginCertificateVerification sets only
  // the client settings and leaves the request settings absent.
  const std::vector<Case> cases = {
      {"nothing", SiteFeatures::None, std::nullopt, false, std::nullopt, std::nullopt, false},
      {"gRPC", SiteFeatures::EnableGrpc, std::nullopt, true, "2.0", std::nullopt, false},
      {"infinite", SiteFeatures::None, -1, true, std::nullopt, ActivityTimeout::Infinite(), false},
      {"30 s", SiteFeatures::None, 30, true, std::nullopt,
       ActivityTimeout::Of(std::chrono::seconds(30)), false},
      {"gRPC with 0 s", SiteFeatures::EnableGrpc, 0, true, "2.0",
       ActivityTimeout::Of(std::chrono::seconds(0)), false},
      {"accept any certificate", SiteFeatures::IgnoreOriginCertificateVerification, std::nullopt,
       false, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two clusters and no routes, to show that the settings reach every cluster of the site, not
    // only the clusters a route uses.
    auto site = Site({}, {Cluster(kCluster, {}), Cluster(kOtherCluster, {})});
    site.Features = c.features;
    site.ActivityTimeoutSeconds = c.activity_timeout_seconds;
    InMemoryProxyConfigProvider provider;
    provider.Apply(Bootstrap({site}));
    const auto config = provider.GetConfig();
    ASSERT_EQ(config->clusters.size(), 2u);
    for (const ClusterConfig& cluster : config->clusters) {
      ASSERT_EQ(cluster.http_request.has_value(), c.has_request_settings);
      if (c.has_request_settings) {
        EXPECT_EQ(cluster.http_request->version, c.version);
        // The version policy is expected to be RequestVersionExact exactly when a version is set,
        // and absent otherwise.
        EXPECT_EQ(cluster.http_request->version_policy,
                  c.version ? std::optional(HttpVersionPolicy::RequestVersionExact) : std::nullopt);
        EXPECT_EQ(cluster.http_request->activity_timeout, c.activity_timeout);
      }
      ASSERT_EQ(cluster.http_client.has_value(), c.accept_any_certificate);
      if (c.accept_any_certificate) {
        EXPECT_TRUE(cluster.http_client->dangerous_accept_any_server_certificate);
      }
    }
  }
}

TEST(InMemoryProxyConfigProvider, ComputesTheBundleHash) {
  using P = InMemoryProxyConfigProvider;
  // An empty list and an absent list both yield an empty string, the same value the cluster
  // metadata shows for a site without authorities.
  EXPECT_EQ(P::ComputeBundleHash(Authorities({})), "");
  EXPECT_EQ(P::ComputeBundleHash(std::nullopt), "");
  // SHA-256 of "AB12" and of "AB12|cd34|ef56" (ordinal order: upper case first).
  EXPECT_EQ(P::ComputeBundleHash(Authorities({"AB12"})),
            "8e14c15eb357ca7beca7453abc73634187484300c58c10b002b24e5180757461");
  const std::string expected = "4b98c73301f7075f05a08085f869aa874e205151252910b711cb1cab0306595f";
  // Two permutations of the same three thumbprints must give the same hash, so the order of the
  // list never changes the result.
  EXPECT_EQ(P::ComputeBundleHash(Authorities({"ef56", "AB12", "cd34"})), expected);
  EXPECT_EQ(P::ComputeBundleHash(Authorities({"cd34", "ef56", "AB12"})), expected);
  // Thumbprints are used as sent: letter case matters.
  EXPECT_NE(P::ComputeBundleHash(Authorities({"ab12", "cd34", "ef56"})), expected);

  // And it reaches the cluster metadata.
  auto site = Site({}, {Cluster(kCluster, {})});
  // A third order of the same thumbprints, this time set on the site itself, must put the same
  // hash into the cluster metadata.
  site.UpstreamCertificateAuthorities = Authorities({"cd34", "AB12", "ef56"});
  InMemoryProxyConfigProvider provider;
  provider.Apply(Bootstrap({site}));
  EXPECT_EQ(provider.GetConfig()->clusters[0].metadata.at("UpstreamCaBundleHash"), expected);
}

TEST(InMemoryProxyConfigProvider, ApplyReplacesTheConfigurationBeforeFiringThePreviousToken) {
  InMemoryProxyConfigProvider provider;
  const auto before = provider.GetConfig();
  // Holds what GetConfig returns from inside the old token's callback. If Apply cancelled the
  // token before publishing the new configuration, the callback would see `before`.
  std::shared_ptr<const platform::proxy::ProxyConfig> seen_in_callback;
  auto registration =
      before->change_token.Register([&] { seen_in_callback = provider.GetConfig(); });

  provider.Apply(Bootstrap({Site({Route(Id(1), kCluster)}, {Cluster(kCluster, {})})}));

  // Apply cancelled the token of the configuration it replaced.
  EXPECT_TRUE(before->change_token.IsCancellationRequested());
  const auto after = provider.GetConfig();
  EXPECT_NE(after, before);
  // The callback already saw the new configuration, which proves that publishing happens before
  // cancelling.
  EXPECT_EQ(seen_in_callback, after);
  EXPECT_EQ(after->routes.size(), 1u);
  // The new configuration carries a fresh token, not yet cancelled, ready for the next Apply.
  EXPECT_FALSE(after->change_token.IsCancellationRequested());
  // Current and GetConfig hand out the same shared pointer.
  EXPECT_EQ(provider.Current(), after);

  // Each apply replaces the whole configuration.
  provider.Apply(Bootstrap({}));
  EXPECT_TRUE(after->change_token.IsCancellationRequested());
  EXPECT_TRUE(provider.GetConfig()->routes.empty());
  EXPECT_TRUE(provider.GetConfig()->clusters.empty());
}

}  // namespace
}  // namespace tallwick::worker::upstream
