// The bootstrap's proxy configuration on its way to the engine: the provider's output is accepted
// by the engine's configuration manager and routed by host and path, and a later configuration
// that the engine refuses leaves the earlier routes in force.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/fake_http_context.h"
#include "platform/http/server/routing/router.h"
#include "platform/logging/logger_factory.h"
#include "platform/proxy/proxy_config_manager.h"
#include "worker/state/bootstrap_applier.h"
#include "worker/upstream/in_memory_proxy_config_provider.h"

namespace tallwick::worker::upstream {
namespace {

namespace proxy = platform::proxy;
using platform::Guid;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Takes the place of the forwarder. Instead of sending the request on, it writes the route, the
// cluster and the picked destination into the context's proxy record, so a test can read which
// route the router chose.
class RecordingHandler final : public platform::http::RequestHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<const proxy::ProxyRoute> route)
      : route_(std::move(route)) {}
  boost::asio::awaitable<void> InvokeAsync(platform::http::HttpContext& context) override {
    platform::http::ProxyRequestRecord& record = context.ProxyRecord();
    record.reached_route = true;
    record.route_id = route_->config.route_id;
    record.cluster_id = route_->cluster->Config().cluster_id;
    // If the cluster picks no destination, destination_id is left as it was.
    if (auto destination = route_->cluster->PickDestination())
      record.destination_id = destination->DestinationId();
    co_return;
  }

 private:
  std::shared_ptr<const proxy::ProxyRoute> route_;
};

// Handed to the configuration manager, which asks it for one handler per route it builds.
class RecordingHandlerFactory final : public proxy::RouteHandlerFactory {
 public:
  std::shared_ptr<platform::http::RequestHandler> CreateHandler(
      std::shared_ptr<const proxy::ProxyRoute> route) override {
    return std::make_shared<RecordingHandler>(std::move(route));
  }
};

// Keeps only Error-level messages. The mutex guards messages_ between Write and Messages.
class ErrorSink final : public platform::logging::LogSink {
 public:
  void Write(std::shared_ptr<const platform::logging::LogRecord> record) override {
    const std::lock_guard lock(mutex_);
    if (record->Level() == platform::logging::LogLevel::Error)
      messages_.emplace_back(record->Message());
  }
  // Returns a copy made under the lock, so callers can inspect it without holding the mutex.
  std::vector<std::string> Messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// One site with one route and one cluster that holds a single destination; only the policy and the
// host names vary between calls. The route sets neither hosts nor a path, so it matches the site's
// host names on every path, /cart included.
models::WorkerBootstrapModel Bootstrap(const Guid& site_id, const Guid& route_id,
                                       const Guid& cluster_id, const std::string& policy,
                                       std::vector<std::optional<std::string>> hosts = {
                                           "shop.example", "*.shop.example"}) {
  models::RouteModel route;
  route.RouteId = route_id;
  route.ClusterId = cluster_id;
  models::DestinationModel destination;
  // A fixed destination id, so every routed request is expected to record
  // "dddddddd000040008000000000000001".
  destination.DestinationId = Guid::Parse("dddddddd-0000-4000-8000-000000000001");
  destination.Address = "http://127.0.0.1:9000";
  models::ClusterModel cluster;
  cluster.ClusterId = cluster_id;
  cluster.LoadBalancingPolicy = policy;
  // The model lists hold optionals, and each element is wrapped as it is copied in.
  cluster.Destinations = std::vector<std::optional<models::DestinationModel>>{destination};
  models::SiteModel site;
  site.SiteId = site_id;
  site.HostNames = std::move(hosts);
  site.Routes = std::vector<std::optional<models::RouteModel>>{route};
  site.Clusters = std::vector<std::optional<models::ClusterModel>>{cluster};
  models::WorkerBootstrapModel bootstrap;
  bootstrap.Sites = std::vector<std::optional<models::SiteModel>>{site};
  return bootstrap;
}

// The identifiers a routed request recorded, copied out of its context.
struct Routed {
  std::string route_id;
  std::string cluster_id;
  std::string destination_id;
};

// Routes a GET of /cart for `host` and runs the chosen route's handler; empty identifiers when no
// route matches.
Routed Send(const std::shared_ptr<platform::http::DynamicEndpointDataSource>& endpoints,
            std::string host, const Guid& site) {
  tallwick::testing::FakeHttpContext context;
  context.request.method = "GET";
  // The authority carries the host as given, with any port, as in "eu.shop.example:443".
  context.request.authority = std::move(host);
  context.request.path = "/cart";
  platform::http::Router(endpoints).Route(context);
  // No endpoint means no route matched, and the empty identifiers let callers compare route_id
  // against "".
  if (context.GetEndpoint() == nullptr) return {};
  // Runs the handler to completion before the record is read.
  tallwick::testing::RunAwaitable(context.GetEndpoint()->Handler().InvokeAsync(context));
  // The endpoint's metadata carries the ProxyRoute it was built from, and its SiteId must be the
  // site in 32-digit form.
  const auto* metadata = context.GetEndpoint()->Metadata().Get<proxy::ProxyRoute>();
  EXPECT_EQ(metadata->config.metadata.at("SiteId"), site.ToStringN());
  const platform::http::ProxyRequestRecord& record = context.ProxyRecord();
  EXPECT_TRUE(record.reached_route);
  return {std::string(record.route_id), std::string(record.cluster_id),
          std::string(record.destination_id)};
}

// The provider feeding a started configuration manager, with the Error lines it logs.
class ProxyConfigFlow : public ::testing::Test {
 protected:
  // The sink is added before Start, so every Error the manager logs from then on is captured.
  ProxyConfigFlow() {
    logs.AddSink(errors);
    manager.Start();
  }

  // Members are initialised in declaration order. The provider, endpoints, logs and errors are
  // declared before manager, so they exist when the manager is built from them.
  std::shared_ptr<InMemoryProxyConfigProvider> provider =
      std::make_shared<InMemoryProxyConfigProvider>();
  std::shared_ptr<platform::http::DynamicEndpointDataSource> endpoints =
      std::make_shared<platform::http::DynamicEndpointDataSource>();
  platform::logging::LoggerFactory logs;
  std::shared_ptr<ErrorSink> errors = std::make_shared<ErrorSink>();
  // Reads the provider's configuration and publishes endpoints whose handlers come from
  // RecordingHandlerFactory, logging under its own category.
  proxy::ProxyConfigManager manager{
      provider, endpoints, std::make_shared<RecordingHandlerFactory>(),
      logs.CreateLogger("Tallwick.Platform.Proxy.ProxyConfigManager")};
};

TEST_F(ProxyConfigFlow, BootstrapRoutesAreServedAndARefusedChangeKeepsThem) {
  const Guid site = Guid::Parse("5a5a5a5a-0000-4000-8000-000000000001");
  const Guid route = Guid::Parse("7e7e7e7e-0000-4000-8000-000000000001");
  const Guid cluster = Guid::Parse("c1c1c1c1-0000-4000-8000-000000000001");
  // The first bootstrap uses a policy the engine accepts, so its route is served.
  provider->Apply(Bootstrap(site, route, cluster, "PowerOfTwoChoices"));

  const auto send = [&](std::string host) { return Send(endpoints, std::move(host), site); };

  // The exact host and a subdomain with a port both route to the one route, through the site's
  // exact and wildcard names.
  for (const char* host : {"shop.example", "eu.shop.example:443"}) {
    const auto record = send(host);
    EXPECT_EQ(record.route_id, route.ToStringN()) << host;
    EXPECT_EQ(record.cluster_id, cluster.ToStringN()) << host;
    EXPECT_EQ(record.destination_id, "dddddddd000040008000000000000001") << host;
  }
  // A host that the site does not list reaches no endpoint at all.
  EXPECT_EQ(send("other.example").route_id, "");
  EXPECT_TRUE(errors->Messages().empty());

  // A policy name that the engine does not offer: refused, logged, the routes stay.
  const Guid other_route = Guid::Parse("7e7e7e7e-0000-4000-8000-000000000002");
  // The manager refuses this configuration: it logs exactly one Error and keeps the endpoints it
  // had, so shop.example still reaches the first route.
  provider->Apply(Bootstrap(site, other_route, cluster, "Fastest"));
  EXPECT_THAT(errors->Messages(),
              ElementsAre(HasSubstr("names an unknown load-balancing policy 'Fastest'")));
  EXPECT_EQ(send("shop.example").route_id, route.ToStringN());

  // The next acceptable configuration replaces them.
  provider->Apply(Bootstrap(site, other_route, cluster, "RoundRobin"));
  // With an accepted policy, the new route id is now served, so a refusal does not block later
  // changes.
  EXPECT_EQ(send("shop.example").route_id, other_route.ToStringN());
}

// Applies through the bootstrap applier into a running engine: after every apply the runtime
// snapshot and the engine's routes tell the same story, whether the bootstrap was applied or
// rejected, and a rejection never blocks the applies after it.
TEST_F(ProxyConfigFlow, TheSnapshotAndTheEngineRoutesNeverPartWays) {
  // The applier writes to the runtime state, the provider and the CA store, and this test compares
  // the state against what the engine routes.
  state::RuntimeState state;
  UpstreamCaStore authorities;
  state::BootstrapApplier applier(state, *provider, authorities,
                                  logs.CreateLogger("Tallwick.Worker.Runtime.BootstrapApplier"));

  const Guid site = Guid::Parse("5a5a5a5a-0000-4000-8000-000000000002");
  const Guid cluster = Guid::Parse("c1c1c1c1-0000-4000-8000-000000000002");
  // Each step's route id ends in its step number, from ...0101 to ...0105. served_route names the
  // step whose route should still serve afterwards.
  struct Step {
    const char* name;
    std::vector<std::optional<std::string>> hosts;
    std::string policy;
    bool applied;
    const char* error;      // a part of the one error of a rejection
    int served_route;       // the route that serves shop.example afterwards
    const char* also_host;  // a second host served by that route, or none
  };
  // Trace: steps 1 and 2 are applied, so route 2 serves shop.example and eu.shop.example. Steps 3
  // and 4 are rejected, so route 2 and eu.shop.example remain. Step 5 is applied, so route 5
  // serves shop.example and, through the wildcard, x.shop.example. new.example appears only in
  // rejected steps and is never served.
  const Step steps[] = {
      {"blank host names beside a good one",
       {"", " ", "\xC2\xA0", "shop.example"},
       "PowerOfTwoChoices",
       true,
       nullptr,
       1,
       nullptr},
      {"a good bootstrap after it",
       {"shop.example", "eu.shop.example"},
       "RoundRobin",
       true,
       nullptr,
       2,
       "eu.shop.example"},
      {"a policy the engine does not offer",
       {"shop.example", "new.example"},
       "Fastest",
       false,
       "names an unknown load-balancing policy 'Fastest'",
       2,
       "eu.shop.example"},
      {"a wildcard the engine cannot use",
       {"new.example", "shop.example", "*"},
       "Random",
       false,
       "has an invalid host '*'",
       2,
       "eu.shop.example"},
      {"a good bootstrap after the rejections",
       {"shop.example", "*.shop.example"},
       "Random",
       true,
       nullptr,
       5,
       "x.shop.example"},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The counter gives "...0101" on the first step and "...0105" on the fifth, matching
    // served_route.
    const Guid route = Guid::Parse("7e7e7e7e-0000-4000-8000-00000000010" + std::to_string(++n));
    const auto bootstrap = std::make_shared<const models::WorkerBootstrapModel>(
        Bootstrap(site, route, cluster, step.policy, step.hosts));
    const state::BootstrapApplyResult result = applier.Apply(bootstrap);
    // Rejections come from the applier itself. The first test shows that a 'Fastest' policy
    // reaching the provider makes the manager log an Error, and the final check finds none.
    EXPECT_EQ(result.Applied(), step.applied);
    if (step.error != nullptr) {
      EXPECT_THAT(result.Errors(), ElementsAre(HasSubstr(step.error)));
      // A rejected bootstrap must not replace the one the state already holds.
      EXPECT_NE(state.Current()->Bootstrap, bootstrap);
    } else {
      EXPECT_THAT(result.Errors(), IsEmpty());
      EXPECT_EQ(state.Current()->Bootstrap, bootstrap);
    }
    const std::string served =
        Guid::Parse("7e7e7e7e-0000-4000-8000-00000000010" + std::to_string(step.served_route))
            .ToStringN();
    for (const char* host : {"shop.example", step.also_host}) {
      if (host == nullptr) continue;
      // The state's site lookup and the engine's routing must agree for each host that should
      // still be served.
      EXPECT_NE(state.GetSite(std::string_view(host)), nullptr) << host;
      EXPECT_EQ(Send(endpoints, host, site).route_id, served) << host;
    }
    EXPECT_EQ(state.GetSite(std::string_view("new.example")), nullptr);
    // A host from a rejected step is unknown both to the state and to the engine.
    EXPECT_EQ(Send(endpoints, "new.example", site).route_id, "");
  }
  // The engine never had to refuse anything.
  EXPECT_THAT(errors->Messages(), IsEmpty());
}

}  // namespace
}  // namespace tallwick::worker::upstream
