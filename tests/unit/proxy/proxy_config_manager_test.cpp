/*
 * Checks ProxyConfigManager, which follows an IProxyConfigProvider, validates each configuration
 * and publishes one endpoint per route into a DynamicEndpointDataSource, with handlers from a
 * RouteHandlerFactory. The fixture connects a TestProvider and calls Start, and the tests expect
 * each Set's effect to be visible as soon as Set returns. Send routes a fake request through the
 * published endpoints and runs the RecordingHandler, which records the route and the picked
 * destination on the request. Messages at Error level or above are captured, so refused
 * configurations can be checked by their text.
 */
#include "platform/proxy/proxy_config_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/fake_http_context.h"
#include "platform/concurrency/snapshot_cell.h"
#include "platform/http/server/routing/router.h"
#include "platform/logging/logger_factory.h"
#include "unit/proxy/proxy_test_support.h"

namespace tallwick::platform::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A provider whose configuration the test replaces; the previous token fires after the store.
class TestProvider final : public IProxyConfigProvider {
 public:
  // Stores an empty configuration at once, so GetConfig has a value from construction on.
  TestProvider() { Set(ProxyConfig{}); }

  std::shared_ptr<const ProxyConfig> GetConfig() const override { return current_.Load(); }

  // The new token is attached before the store. The previous source is cancelled only after the
  // store and the swap, so whoever reacts to the cancellation reads the new configuration.
  void Set(ProxyConfig config) {
    auto source = std::make_unique<async::CancellationSource>();
    config.change_token = source->Token();
    current_.Store(std::make_shared<const ProxyConfig>(std::move(config)));
    // After the swap, source holds the previous CancellationSource, which is destroyed at the end
    // of Set.
    std::swap(source, source_);
    // The first call has no previous source, hence the null check.
    if (source) source->Cancel();
  }

 private:
  concurrency::SnapshotCell<const ProxyConfig> current_{nullptr};
  std::unique_ptr<async::CancellationSource> source_;
};

// The stand-in forwarder: picks a destination of the route's cluster, holds it for the request,
// and records the choice on the request.
class RecordingHandler final : public http::RequestHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<const ProxyRoute> route) : route_(std::move(route)) {}

  boost::asio::awaitable<void> InvokeAsync(http::HttpContext& context) override {
    http::ProxyRequestRecord& record = context.ProxyRecord();
    record.reached_route = true;
    record.route_id = route_->config.route_id;
    record.cluster_id = route_->cluster->Config().cluster_id;
    // The pick uses the cluster's policy as the manager built it from the configuration. A null
    // pick leaves destination_id empty and answers 503.
    auto destination = route_->cluster->PickDestination();
    if (destination) record.destination_id = destination->DestinationId();
    context.Response().status = destination ? 200 : 503;
    co_return;
  }

 private:
  std::shared_ptr<const ProxyRoute> route_;
};

class RecordingHandlerFactory final : public RouteHandlerFactory {
 public:
  std::shared_ptr<http::RequestHandler> CreateHandler(
      std::shared_ptr<const ProxyRoute> route) override {
    // Each route gets its own handler bound to that route, so a published endpoint can report
    // which route it serves.
    return std::make_shared<RecordingHandler>(std::move(route));
  }
};

class CapturingSink final : public logging::LogSink {
 public:
  // Only records at Error level or above are kept. The mutex lets Errors be read while writes
  // arrive.
  void Write(std::shared_ptr<const logging::LogRecord> record) override {
    const std::lock_guard lock(mutex_);
    if (record->Level() >= logging::LogLevel::Error) errors_.emplace_back(record->Message());
  }
  std::vector<std::string> Errors() const {
    const std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
};

// Each destination's address is built from its id. The policy defaults to FirstAlphabetical, so
// picks are predictable.
ClusterConfig Cluster(std::string id, std::vector<std::string> destination_ids,
                      std::string policy = "FirstAlphabetical") {
  ClusterConfig cluster{.cluster_id = std::move(id), .load_balancing_policy = std::move(policy)};
  for (auto& d : destination_ids)
    cluster.destinations.emplace(d, DestinationConfig{"http://" + d + ".upstream.test/"});
  return cluster;
}

// Hosts default to a.example and order to 0, which is enough for most tests.
RouteConfig Route(std::string id, std::string cluster, std::string path,
                  std::vector<std::string> hosts = {"a.example"}, int order = 0) {
  return RouteConfig{.route_id = std::move(id),
                     .cluster_id = std::move(cluster),
                     .match_hosts = std::move(hosts),
                     .match_path = std::move(path),
                     .order = order};
}

class ProxyConfigManagerTest : public ::testing::Test {
 protected:
  ProxyConfigManagerTest() {
    // The sink is registered before the manager exists, so nothing it logs is missed.
    logs_->AddSink(sink_);
    // A random source that yields 0 makes any random policy deterministic.
    manager_ = std::make_unique<ProxyConfigManager>(
        provider_, endpoints_, std::make_shared<RecordingHandlerFactory>(),
        logs_->CreateLogger("Tallwick.Platform.Proxy.ProxyConfigManager"),
        LoadBalancingPolicyRegistry(
            std::make_shared<testing::SequenceRandomSource>(std::vector<std::size_t>{0})));
    // The provider already holds an empty configuration when Start runs, so no routes are
    // published until a test calls Set.
    manager_->Start();
  }

  // Routes a request through the published endpoints and runs the matched handler.
  struct Outcome {
    std::string route_id;  // "" when no endpoint matched
    std::string destination_id;
  };
  // Builds a GET request for host and path, lets a Router over the published endpoints choose one,
  // and runs its handler to completion. An empty Outcome means no endpoint matched or the handler
  // never reached a route. Otherwise the recorded route id must equal the one in the endpoint's
  // ProxyRoute metadata.
  Outcome Send(std::string host, std::string path) {
    tallwick::testing::FakeHttpContext context;
    context.request.method = "GET";
    context.request.authority = std::move(host);
    context.request.path = std::move(path);
    http::Router router(endpoints_);
    router.Route(context);
    if (context.GetEndpoint() == nullptr) return {};
    tallwick::testing::RunAwaitable(context.GetEndpoint()->Handler().InvokeAsync(context));
    const http::ProxyRequestRecord& record = context.ProxyRecord();
    if (!record.reached_route) return {};
    EXPECT_EQ(context.GetEndpoint()->Metadata().Get<ProxyRoute>()->config.route_id,
              record.route_id);
    return {std::string(record.route_id), std::string(record.destination_id)};
  }

  // Returns route ids in the order the endpoints are published. TwoRoutes expects r-api before
  // r-all, matching their order values 1 and 2.
  std::vector<std::string> PublishedRouteIds() const {
    std::vector<std::string> ids;
    for (const auto& endpoint : *endpoints_->Endpoints())
      ids.push_back(endpoint->Metadata().Get<ProxyRoute>()->config.route_id);
    return ids;
  }

  std::shared_ptr<TestProvider> provider_ = std::make_shared<TestProvider>();
  std::shared_ptr<http::DynamicEndpointDataSource> endpoints_ =
      std::make_shared<http::DynamicEndpointDataSource>();
  std::unique_ptr<logging::LoggerFactory> logs_ = std::make_unique<logging::LoggerFactory>();
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  // Declared last, so it is destroyed first, while the provider, endpoint source and logger it
  // uses still exist.
  std::unique_ptr<ProxyConfigManager> manager_;
};

// r-api serves only a.example under /api. r-all takes every path on a.example and on any subdomain
// of b.example.
ProxyConfig TwoRoutes() {
  ProxyConfig config;
  config.clusters = {Cluster("c1", {"d2", "d1"}), Cluster("c2", {"e1"})};
  config.routes = {Route("r-api", "c2", "/api/{**rest}", {"a.example"}, 1),
                   Route("r-all", "c1", "/{**catch-all}", {"a.example", "*.b.example"}, 2)};
  return config;
}

TEST_F(ProxyConfigManagerTest, AcceptedConfigurationIsPublishedAndRouted) {
  EXPECT_TRUE(PublishedRouteIds().empty());
  provider_->Set(TwoRoutes());

  EXPECT_THAT(PublishedRouteIds(), ElementsAre("r-api", "r-all"));
  const auto snapshot = manager_->Current();
  ASSERT_EQ(snapshot->routes.size(), 2u);
  // A route's cluster is the same ClusterState object the snapshot holds under that id.
  EXPECT_EQ(snapshot->routes[1]->cluster.get(), snapshot->FindCluster("c1"));

  // Host matching ignores case and port. A host that matches no route's hosts yields an empty
  // outcome.
  const struct {
    std::string host, path, route, destination;
  } cases[] = {
      {"a.example", "/api/orders", "r-api", "e1"},
      {"A.EXAMPLE:443", "/index.html", "r-all", "d1"},  // FirstAlphabetical: d1 before d2
      {"x.b.example", "/api/orders", "r-all", "d1"},    // r-api does not serve this host
      {"c.example", "/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    const Outcome outcome = Send(c.host, c.path);
    EXPECT_EQ(outcome.route_id, c.route);
    EXPECT_EQ(outcome.destination_id, c.destination);
  }
  EXPECT_TRUE(sink_->Errors().empty());
}

TEST_F(ProxyConfigManagerTest, RefusedConfigurationKeepsThePreviousOneAndLogsTheReason) {
  provider_->Set(TwoRoutes());
  const auto before = manager_->Current();
  const auto published_before = endpoints_->Endpoints();

  ProxyConfig broken = TwoRoutes();
  // Two faults in one configuration. Both are logged, the cluster's problem before the route's.
  broken.routes[0].cluster_id = "nowhere";
  broken.clusters[1].load_balancing_policy = "Fastest";
  provider_->Set(broken);

  EXPECT_THAT(
      sink_->Errors(),
      ElementsAre(HasSubstr("Cluster 'c2' names an unknown load-balancing policy 'Fastest'."),
                  HasSubstr("Route 'r-api' references unknown cluster 'nowhere'.")));
  // The snapshot and the published list are the very objects from before, not rebuilt copies.
  EXPECT_EQ(manager_->Current(), before);
  EXPECT_EQ(endpoints_->Endpoints(), published_before);
  // Requests keep being routed by the last accepted configuration.
  EXPECT_EQ(Send("a.example", "/api/x").route_id, "r-api");

  // The manager still follows the provider: the next valid configuration is applied.
  ProxyConfig next;
  next.clusters = {Cluster("c3", {"z"})};
  next.routes = {Route("r-new", "c3", "/{**catch-all}")};
  provider_->Set(next);
  EXPECT_THAT(PublishedRouteIds(), ElementsAre("r-new"));
  EXPECT_EQ(Send("a.example", "/api/x").destination_id, "z");
}

TEST_F(ProxyConfigManagerTest, InFlightCountersSurviveForDestinationsThatKeepTheirId) {
  ProxyConfig first;
  first.clusters = {Cluster("c1", {"keep", "drop"}, "LeastRequests")};
  first.routes = {Route("r1", "c1", "/{**catch-all}")};
  provider_->Set(first);

  const auto old_route = manager_->Current()->routes[0];
  // LeastRequests with every count at zero picks drop.
  DestinationRequestScope keep_request(old_route->cluster->PickDestination());
  ASSERT_EQ(keep_request.Destination()->DestinationId(), "drop");  // "drop" < "keep"
  // With drop at 1 and keep at 0, keep wins. Then both are at 1 and the tie goes to drop again,
  // leaving drop 2 and keep 1.
  DestinationRequestScope second(manager_->Current()->routes[0]->cluster->PickDestination());
  ASSERT_EQ(second.Destination()->DestinationId(), "keep");
  DestinationRequestScope third(manager_->Current()->routes[0]->cluster->PickDestination());
  ASSERT_EQ(third.Destination()->DestinationId(), "drop");
  // In flight: drop 2, keep 1.

  ProxyConfig changed;
  changed.clusters = {Cluster("c1", {"keep", "new"}, "LeastRequests"), Cluster("c2", {"keep"})};
  changed.routes = {Route("r1", "c1", "/{**catch-all}")};
  // keep stays in c1, drop leaves, new arrives, and c2 holds a different destination also named
  // keep.
  provider_->Set(changed);

  const auto snapshot = manager_->Current();
  const ClusterState* c1 = snapshot->FindCluster("c1");
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1->FindDestination("keep")->ConcurrentRequests(), 1);
  EXPECT_EQ(c1->FindDestination("new")->ConcurrentRequests(), 0);
  EXPECT_EQ(c1->FindDestination("drop"), nullptr);
  // Counters are per cluster: the same id in another cluster starts from zero.
  EXPECT_EQ(snapshot->FindCluster("c2")->FindDestination("keep")->ConcurrentRequests(), 0);
  // LeastRequests now sees "keep" busy and sends the next request to "new".
  EXPECT_EQ(Send("a.example", "/").destination_id, "new");

  // The requests begun before the change still hold their old route and destinations.
  EXPECT_EQ(old_route->cluster->FindDestination("drop")->ConcurrentRequests(), 2);
  // Ending a request begun under the old configuration lowers the counter that the new keep
  // shares, from 1 to 0.
  second = DestinationRequestScope(nullptr);
  EXPECT_EQ(c1->FindDestination("keep")->ConcurrentRequests(), 0);
}

TEST_F(ProxyConfigManagerTest, RequestsOnOtherThreadsRunThroughConfigurationChanges) {
  const auto config_with = [](std::vector<std::string> destinations) {
    ProxyConfig config;
    config.clusters = {Cluster("c1", std::move(destinations), "RoundRobin")};
    config.routes = {Route("r1", "c1", "/{**catch-all}")};
    return config;
  };
  provider_->Set(config_with({"a", "b"}));

  std::atomic<bool> stop{false};
  std::atomic<int> picked{0};
  std::atomic<int> missed{0};
  {
    std::vector<std::jthread> requests;
    for (int t = 0; t < 4; ++t) {
      // Each worker reads whatever snapshot is current, then picks and releases a destination, so
      // picks overlap the swaps below.
      requests.emplace_back([&] {
        while (!stop.load()) {
          const auto snapshot = manager_->Current();
          DestinationRequestScope scope(snapshot->routes.at(0)->cluster->PickDestination());
          if (scope.Destination() == nullptr) ++missed;
          ++picked;
        }
      });
    }
    // Every destination set has "a"; "b" and "c" come and go.
    for (int i = 0; i < 200; ++i)
      provider_->Set(config_with(i % 2 == 0 ? std::vector<std::string>{"a", "c"}
                                            : std::vector<std::string>{"a", "b"}));
    // The swaps may finish before the workers have done much, so the test waits for 1000 picks
    // before stopping them.
    while (picked.load() < 1000)
      std::this_thread::yield();
    // The jthreads join at the end of the block, so every scope has ended before the counters are
    // checked.
    stop = true;
  }
  // A null pick would mean the worker saw a snapshot whose cluster offered no destination.
  EXPECT_EQ(missed.load(), 0);
  // Every request has ended: the counters of the configuration in force are back to zero.
  for (const auto& destination : manager_->Current()->FindCluster("c1")->Destinations())
    EXPECT_EQ(destination->ConcurrentRequests(), 0) << destination->DestinationId();
  EXPECT_TRUE(sink_->Errors().empty());
}

TEST_F(ProxyConfigManagerTest, StopsFollowingTheProviderWhenDestroyed) {
  provider_->Set(TwoRoutes());
  // Once the manager is gone, a new configuration from the provider changes nothing: the last
  // published routes remain.
  manager_.reset();
  ProxyConfig next;
  next.clusters = {Cluster("c3", {"z"})};
  next.routes = {Route("r-new", "c3", "/{**catch-all}")};
  provider_->Set(next);
  EXPECT_THAT(PublishedRouteIds(), ElementsAre("r-api", "r-all"));
}

}  // namespace
}  // namespace tallwick::platform::proxy

namespace tallwick::platform::proxy {
namespace {

TEST_F(ProxyConfigManagerTest, AClusterKeepsItsClientHandlerUntilItsClientSettingsChange) {
  provider_->Set(TwoRoutes());
  const auto first = manager_->Current();
  // The handler is built from c1's client settings, and with defaults it offers only http/1.1
  // through ALPN.
  const auto handler = first->FindCluster("c1")->ClientHandler();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->Settings().alpn_protocols, std::vector<std::string>{"http/1.1"});

  // New destinations, same settings: the pooled connections stay usable.
  ProxyConfig more = TwoRoutes();
  more.clusters[0].destinations.emplace("d3", DestinationConfig{"http://d3.upstream.test/"});
  provider_->Set(more);
  // Adding a destination leaves the handler the same object.
  EXPECT_EQ(manager_->Current()->FindCluster("c1")->ClientHandler(), handler);

  // Asking for HTTP/2 or accepting any certificate makes a new handler.
  ProxyConfig h2 = more;
  // An exact request version of 2.0 gives ALPN h2 alone, and the dangerous certificate flag sets
  // accept_any_server_certificate.
  h2.clusters[0].http_request =
      HttpRequestSettings{.version = "2.0",
                          .version_policy = HttpVersionPolicy::RequestVersionExact,
                          .activity_timeout = std::nullopt};
  h2.clusters[0].http_client = HttpClientSettings{.dangerous_accept_any_server_certificate = true};
  provider_->Set(h2);
  const auto updated = manager_->Current()->FindCluster("c1")->ClientHandler();
  EXPECT_NE(updated, handler);
  EXPECT_EQ(updated->Settings().alpn_protocols, std::vector<std::string>{"h2"});
  EXPECT_TRUE(updated->Settings().accept_any_server_certificate);
  // c2 is unchanged in every update, so it still has the handler from the first configuration.
  EXPECT_EQ(manager_->Current()->FindCluster("c2")->ClientHandler(),
            first->FindCluster("c2")->ClientHandler());
}

}  // namespace
}  // namespace tallwick::platform::proxy
