// Each load-balancing policy's distribution over real upstreams.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy_harness.h"
#include "raw_client.h"
#include "test_upstream.h"

namespace tallwick::testing {
namespace {

using namespace std::chrono_literals;

// Owns the upstreams u0, u1 and so on; Addresses and Counts both follow that order, so index i in
// Counts is the destination given i-th to Apply.
struct Fleet {
  std::vector<std::unique_ptr<TestUpstream>> upstreams;
  explicit Fleet(int count) {
    for (int i = 0; i < count; ++i)
      upstreams.push_back(std::make_unique<TestUpstream>("u" + std::to_string(i)));
  }
  std::vector<std::string> Addresses() const {
    std::vector<std::string> out;
    for (const auto& upstream : upstreams)
      out.push_back(upstream->Address());
    return out;
  }
  std::vector<std::size_t> Counts() const {
    std::vector<std::size_t> out;
    for (const auto& upstream : upstreams)
      out.push_back(upstream->App().Requests());
    return out;
  }
};

// Requests go out one after another, each waiting for its answer, so no two are ever in flight at
// once and the policies see an idle fleet each time.
void Send(const ProxyHarness& worker, int requests, const std::string& path = "/") {
  for (int i = 0; i < requests; ++i) {
    const auto run =
        worker.Curl("lb.test", "http", path, {"-o", "/dev/null", "-w", "%{http_code}"});
    ASSERT_EQ(run.output, "200");
  }
}

TEST(LoadBalancing, RoundRobinTakesTurns) {
  Fleet fleet(3);
  ProxyHarness worker;
  worker.Apply({{.hosts = {"lb.test"}, .destinations = fleet.Addresses(), .policy = "RoundRobin"}});
  Send(worker, 30);
  // With sequential requests, 30 turns over 3 destinations land exactly 10 on each.
  EXPECT_EQ(fleet.Counts(), (std::vector<std::size_t>{10, 10, 10}));
}

TEST(LoadBalancing, FirstAlphabeticalAlwaysTakesTheFirstDestinationId) {
  Fleet fleet(3);
  ProxyHarness worker;
  auto bootstrap = worker.Bootstrap(
      {{.hosts = {"lb.test"}, .destinations = fleet.Addresses(), .policy = "FirstAlphabetical"}});
  // The first site's first cluster, whose destinations are in the order of fleet.Addresses().
  auto& destinations = *(*(*(*bootstrap.Sites)[0]->Clusters)[0]).Destinations;
  // The destination ids decide, not the order in the cluster.
  (*destinations[0]).DestinationId = platform::Guid::Parse("cccccccc-0000-0000-0000-000000000000");
  (*destinations[1]).DestinationId = platform::Guid::Parse("aaaaaaaa-0000-0000-0000-000000000000");
  (*destinations[2]).DestinationId = platform::Guid::Parse("bbbbbbbb-0000-0000-0000-000000000000");
  worker.Apply(bootstrap);
  Send(worker, 12);
  // The smallest id, aaaaaaaa-…, was given to destinations[1], so u1 takes all 12 requests.
  EXPECT_EQ(fleet.Counts(), (std::vector<std::size_t>{0, 12, 0}));
}

TEST(LoadBalancing, RandomAndPowerOfTwoChoicesUseEveryDestination) {
  // Each policy gets a fresh fleet and worker, so counts start at zero.
  for (const std::string policy : {"Random", "PowerOfTwoChoices"}) {
    Fleet fleet(3);
    ProxyHarness worker;
    worker.Apply({{.hosts = {"lb.test"}, .destinations = fleet.Addresses(), .policy = policy}});
    Send(worker, 60);
    const auto counts = fleet.Counts();
    // The sum shows no request was lost or counted twice; for Random, 60 picks leave a destination
    // unused with a chance of about 3 × (2/3)^60, near 1e-10.
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 60u);
    for (const std::size_t count : counts)
      EXPECT_GT(count, 0u) << policy;
  }
}

TEST(LoadBalancing, LeastRequestsAvoidsTheBusyDestination) {
  for (const std::string policy : {"LeastRequests", "PowerOfTwoChoices"}) {
    Fleet fleet(2);
    ProxyHarness worker;
    worker.Apply({{.hosts = {"lb.test"}, .destinations = fleet.Addresses(), .policy = policy}});
    // Hold one request in flight on whichever destination takes it, for as long as the test
    // needs it (a time limit would let it end early on a slow machine).
    auto held = std::make_unique<RawConnection>(worker.HttpPort());
    ASSERT_TRUE(held->Send("GET /stall HTTP/1.1\r\nHost: lb.test\r\n\r\n"));
    // 2 means not yet known; polling stops after 100 rounds of 20 ms, about 2 s.
    std::size_t busy = 2;
    for (int i = 0; i < 100 && busy == 2; ++i) {
      std::this_thread::sleep_for(20ms);
      const auto counts = fleet.Counts();
      if (counts[0] == 1) busy = 0;
      if (counts[1] == 1) busy = 1;
    }
    ASSERT_NE(busy, 2u);
    // While the stalled request holds its destination, all 10 sequential requests must go to the
    // other one, index 1 - busy.
    Send(worker, 10);
    EXPECT_EQ(fleet.Counts()[1 - busy], 10u) << policy;
    // Closes the stalled connection before this iteration's worker and fleet are destroyed.
    held.reset();
  }
}

}  // namespace
}  // namespace tallwick::testing
