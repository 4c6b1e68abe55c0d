/*
 * Checks that the forwarding handler answers a route whose cluster has no destinations with an
 * empty 503, and that the request's proxy record still names the route and cluster. The test
 * builds the route with RouteWithoutDestinations and turns it into a handler through the factory.
 * A fake context carries the request in and brings the response, the completion flag and the
 * record back out.
 */
#include "platform/proxy/proxy_route_handler.h"

#include <gtest/gtest.h>

#include "fixtures/fake_http_context.h"
#include "platform/proxy/round_robin_policy.h"

namespace tallwick::platform::proxy {
namespace {

using tallwick::testing::FakeHttpContext;
using tallwick::testing::RunAwaitable;

// Builds route r1 bound to cluster c1 with an empty destination list, so the round-robin policy
// has nothing to pick from.
std::shared_ptr<const ProxyRoute> RouteWithoutDestinations() {
  ClusterConfig cluster_config;
  cluster_config.cluster_id = "c1";
  auto cluster = std::make_shared<const ClusterState>(
      cluster_config, std::vector<std::shared_ptr<const DestinationState>>{},
      std::make_unique<RoundRobinPolicy>());
  RouteConfig route;
  route.route_id = "r1";
  route.cluster_id = "c1";
  return std::make_shared<const ProxyRoute>(ProxyRoute{route, cluster});
}

TEST(ProxyRouteHandler, AClusterWithoutDestinationsAnswers503AndRecordsTheRoute) {
  logging::LoggerFactory logs;
  ForwardingRouteHandlerFactory factory(logs, ForwardedHeaderOptions{});
  auto handler = factory.CreateHandler(RouteWithoutDestinations());
  FakeHttpContext context;
  context.request.method = "GET";
  context.request.raw_target = "/";
  // RunAwaitable drives the handler's coroutine to its end, so the checks below see the finished
  // response.
  RunAwaitable(handler->InvokeAsync(context));
  EXPECT_EQ(context.response.status, 503);
  EXPECT_TRUE(context.completed);
  EXPECT_EQ(context.response.headers.Get("Content-Length"), "0");
  const http::ProxyRequestRecord& record = context.ProxyRecord();
  EXPECT_TRUE(record.reached_route);
  EXPECT_EQ(record.route_id, "r1");
  EXPECT_EQ(record.cluster_id, "c1");
  // Route and cluster are recorded even though no destination was chosen, so only the destination
  // id stays empty.
  EXPECT_TRUE(record.destination_id.empty());
}

}  // namespace
}  // namespace tallwick::platform::proxy
