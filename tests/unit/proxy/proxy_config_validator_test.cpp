/*
 * Checks ProxyConfigValidator::Validate, which returns one message per problem in a configuration
 * and an empty list when it can be applied. Every case starts from ValidConfig, changes it with a
 * lambda, and compares the problems with the expected fragments in order, so both the number and
 * the order of reports are checked.
 */
#include "platform/proxy/proxy_config_validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tallwick::platform::proxy {
namespace {

using ::testing::HasSubstr;

// One cluster with an http and an https destination, and one catch-all route with a plain and a
// wildcard host. It produces no problems.
ProxyConfig ValidConfig() {
  ProxyConfig config;
  config.clusters.push_back(ClusterConfig{
      .cluster_id = "c1",
      .load_balancing_policy = "PowerOfTwoChoices",
      .destinations = {{"d1", {"http://10.0.0.1:8080/"}}, {"d2", {"https://origin.example/app"}}},
  });
  config.routes.push_back(RouteConfig{.route_id = "r1",
                                      .cluster_id = "c1",
                                      .match_hosts = {"www.example.com", "*.example.org"},
                                      .match_path = "/{**catch-all}"});
  return config;
}

// The fragments are matched as substrings, so a case may check only part of a message.
struct ValidatorCase {
  std::string name;
  std::function<void(ProxyConfig&)> change;
  std::vector<std::string> fragments;  // one per expected problem, in order
};

TEST(ProxyConfigValidator, ReportsEveryProblem) {
  // An empty configuration, a cluster without destinations and an upper-case scheme are all
  // accepted. A missing or non-HTTP scheme, a relative address and an empty address are refused.
  // An empty cluster id is reported and cannot be referenced either. Every HTTP version other than
  // 1.0, 1.1 and 2.0 is refused, a version policy requires a version, and time-outs of zero or
  // below fail while Infinite passes. Problems are grouped by cluster, in cluster order.
  const std::vector<ValidatorCase> cases = {
      {"valid", [](ProxyConfig&) {}, {}},
      {"no routes and no clusters", [](ProxyConfig& c) { c = ProxyConfig{}; }, {}},
      {"every policy name",
       [](ProxyConfig& c) {
         for (const char* name :
              {"FirstAlphabetical", "LeastRequests", "Random", "RoundRobin", "PowerOfTwoChoices"}) {
           auto cluster = c.clusters[0];
           cluster.cluster_id = name;
           cluster.load_balancing_policy = name;
           c.clusters.push_back(cluster);
         }
       },
       {}},
      {"cluster without destinations",
       [](ProxyConfig& c) { c.clusters[0].destinations.clear(); },
       {}},
      {"unknown cluster",
       [](ProxyConfig& c) { c.routes[0].cluster_id = "c9"; },
       {"Route 'r1' references unknown cluster 'c9'."}},
      {"duplicate route",
       [](ProxyConfig& c) { c.routes.push_back(c.routes[0]); },
       {"Route 'r1' is defined more than once."}},
      {"duplicate cluster",
       [](ProxyConfig& c) { c.clusters.push_back(c.clusters[0]); },
       {"Cluster 'c1' is defined more than once."}},
      {"empty ids",
       [](ProxyConfig& c) {
         c.clusters[0].cluster_id = "";
         c.routes[0].route_id = "";
         c.routes[0].cluster_id = "";
       },
       {"A cluster has an empty id.", "A route has an empty id.",
        "Route '' references unknown cluster ''."}},
      {"unknown policy (names are case-sensitive)",
       [](ProxyConfig& c) { c.clusters[0].load_balancing_policy = "roundrobin"; },
       {"Cluster 'c1' names an unknown load-balancing policy 'roundrobin'."}},
      {"bad addresses",
       [](ProxyConfig& c) {
         c.clusters[0].destinations = {{"a", {"10.0.0.1:80"}},
                                       {"b", {"ftp://files.example/"}},
                                       {"c", {"/relative"}},
                                       {"d", {""}},
                                       {"e", {"HTTP://UPPER.example/"}}};
       },
       {"destination 'a' has address '10.0.0.1:80'", "destination 'b'", "destination 'c'",
        "destination 'd' has address ''"}},
      {"bad path templates",
       [](ProxyConfig& c) {
         c.routes.push_back(c.routes[0]);
         c.routes.push_back(c.routes[0]);
         c.routes[0].match_path = "/{**rest}/after";
         c.routes[1].route_id = "r2";
         c.routes[1].match_path = "api/{id}";
         c.routes[2].route_id = "r3";
         c.routes[2].match_path = "/a/{id}/{id}";
       },
       {"Route 'r1' has an invalid path '/{**rest}/after'",
        "Route 'r2' has path 'api/{id}', which does not begin with '/'.",
        "Route 'r3' has an invalid path '/a/{id}/{id}'"}},
      {"bad hosts",
       [](ProxyConfig& c) {
         c.routes[0].match_hosts = {"ok.example", "", "a.*.example", "*."};
       },
       {"Route 'r1' has an invalid host ''", "Route 'r1' has an invalid host 'a.*.example'",
        "Route 'r1' has an invalid host '*.'"}},
      {"request settings",
       [](ProxyConfig& c) {
         c.clusters[0].http_request =
             HttpRequestSettings{.version = "2.0",
                                 .version_policy = HttpVersionPolicy::RequestVersionExact,
                                 .activity_timeout = ActivityTimeout::Of(std::chrono::seconds(30))};
         c.clusters.push_back(c.clusters[0]);
         c.clusters[1].cluster_id = "c2";
         c.clusters[1].http_request =
             HttpRequestSettings{.version = std::nullopt,
                                 .version_policy = std::nullopt,
                                 .activity_timeout = ActivityTimeout::Infinite()};
       },
       {}},
      {"bad request settings",
       [](ProxyConfig& c) {
         c.clusters[0].http_request =
             HttpRequestSettings{.version = "2",
                                 .version_policy = std::nullopt,
                                 .activity_timeout = ActivityTimeout::Of(std::chrono::seconds(0))};
         c.clusters.push_back(c.clusters[0]);
         c.clusters[1].cluster_id = "c2";
         c.clusters[1].http_request =
             HttpRequestSettings{.version = std::nullopt,
                                 .version_policy = HttpVersionPolicy::RequestVersionOrLower,
                                 .activity_timeout = ActivityTimeout::Of(std::chrono::seconds(-5))};
       },
       {"Cluster 'c1' asks for HTTP version '2'; the versions are '1.0', '1.1' and '2.0'.",
        "Cluster 'c1' has an activity time-out that is not positive.",
        "Cluster 'c2' has an HTTP version policy but no HTTP version.",
        "Cluster 'c2' has an activity time-out that is not positive."}},
      {"problems of clusters and routes together",
       [](ProxyConfig& c) {
         c.clusters[0].load_balancing_policy = "Weighted";
         c.routes[0].cluster_id = "missing";
       },
       {"unknown load-balancing policy 'Weighted'", "references unknown cluster 'missing'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh ValidConfig, so no change carries over to the next case.
    ProxyConfig config = ValidConfig();
    c.change(config);
    // Validate is static and needs no validator instance.
    const std::vector<std::string> problems = ProxyConfigValidator::Validate(config);
    // When the count differs, the case stops here, before fragments would be indexed past their
    // end, and all problems found are printed.
    ASSERT_EQ(problems.size(), c.fragments.size()) << ::testing::PrintToString(problems);
    for (std::size_t i = 0; i < problems.size(); ++i)
      EXPECT_THAT(problems[i], HasSubstr(c.fragments[i]));
  }
}

}  // namespace
}  // namespace tallwick::platform::proxy
