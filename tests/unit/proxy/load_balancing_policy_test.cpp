/*
 * Checks the five load-balancing policies, the registry that creates them by name, and the
 * per-destination in-flight counter they read. Pick builds destinations with given in-flight
 * counts and gives the registry a SequenceRandomSource that yields the listed numbers. It then
 * reports the chosen id, or "(none)". The counter tests show DestinationRequestScope raising a
 * destination's count while it lives, and a later DestinationState sharing that count when built
 * from an earlier one's Counter().
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/proxy/load_balancing_policy_registry.h"
#include "unit/proxy/proxy_test_support.h"

namespace tallwick::platform::proxy {
namespace {

using testing::DestinationFixture;
using testing::DestinationSpec;
using testing::SequenceRandomSource;

// random defaults to a single 0. Policies that draw take their numbers from this list in order,
// which fixes each case's pick.
std::string Pick(std::string_view policy, const std::vector<DestinationSpec>& specs,
                 std::vector<std::size_t> random = {0}) {
  DestinationFixture fixture(specs);
  LoadBalancingPolicyRegistry registry(std::make_shared<SequenceRandomSource>(std::move(random)));
  const auto chosen = registry.Create(policy)->PickDestination(fixture.destinations);
  // A null pick becomes "(none)", which is what every policy gives for an empty destination set.
  return chosen ? chosen->DestinationId() : std::string("(none)");
}

struct PickCase {
  std::string_view policy;
  std::vector<DestinationSpec> destinations;
  std::vector<std::size_t> random;
  std::string expected;
};

TEST(LoadBalancingPolicy, PicksByPolicy) {
  // FirstAlphabetical ignores load (B wins despite 9 in flight). LeastRequests breaks ties toward
  // the earlier destination. RoundRobin's first pick is the first destination regardless of load.
  // Random picks a destination even when the draw exceeds the count: 4 of three gives "b".
  const std::vector<PickCase> cases = {
      // No destination: none, whatever the policy.
      {LoadBalancingPolicies::PowerOfTwoChoices, {}, {0}, "(none)"},
      {LoadBalancingPolicies::FirstAlphabetical, {}, {0}, "(none)"},
      {LoadBalancingPolicies::LeastRequests, {}, {0}, "(none)"},
      {LoadBalancingPolicies::Random, {}, {0}, "(none)"},
      {LoadBalancingPolicies::RoundRobin, {}, {0}, "(none)"},
      // One destination: that one.
      {LoadBalancingPolicies::PowerOfTwoChoices, {{"a", 5}}, {0}, "a"},
      // Two draws: indexes 0 and 2 ("c" has fewer in flight); the second draw skips the first.
      {LoadBalancingPolicies::PowerOfTwoChoices, {{"a", 3}, {"b", 0}, {"c", 1}}, {0, 1}, "c"},
      {LoadBalancingPolicies::PowerOfTwoChoices, {{"a", 1}, {"b", 0}, {"c", 3}}, {0, 1}, "a"},
      // First draw 1 ("b"), second draw 0 ("a"): "b" is busier.
      {LoadBalancingPolicies::PowerOfTwoChoices, {{"a", 0}, {"b", 2}, {"c", 0}}, {1, 0}, "a"},
      // A tie goes to the first drawn; the idle "b" is never drawn.
      {LoadBalancingPolicies::PowerOfTwoChoices, {{"a", 1}, {"b", 0}, {"c", 1}}, {2, 0}, "c"},
      // Ordinal: upper case before lower case, digits before letters.
      {LoadBalancingPolicies::FirstAlphabetical, {{"b", 0}, {"B", 9}, {"a", 0}}, {0}, "B"},
      {LoadBalancingPolicies::FirstAlphabetical, {{"d2", 0}, {"10", 0}, {"d1", 0}}, {0}, "10"},
      {LoadBalancingPolicies::LeastRequests, {{"a", 2}, {"b", 1}, {"c", 4}}, {0}, "b"},
      {LoadBalancingPolicies::LeastRequests, {{"a", 2}, {"b", 1}, {"c", 1}}, {0}, "b"},
      {LoadBalancingPolicies::LeastRequests, {{"a", 0}, {"b", 0}}, {0}, "a"},
      {LoadBalancingPolicies::Random, {{"a", 0}, {"b", 0}, {"c", 0}}, {2}, "c"},
      {LoadBalancingPolicies::Random, {{"a", 0}, {"b", 0}, {"c", 0}}, {4}, "b"},
      {LoadBalancingPolicies::RoundRobin, {{"a", 9}, {"b", 0}}, {0}, "a"},
  };
  for (const auto& c : cases) {
    // Several cases share a policy, so the trace names both the policy and the expected id.
    SCOPED_TRACE(std::string(c.policy) + " expecting " + c.expected);
    EXPECT_EQ(Pick(c.policy, c.destinations, c.random), c.expected);
  }
}

TEST(LoadBalancingPolicy, RegistryKnowsTheFiveNamesWithCase) {
  LoadBalancingPolicyRegistry registry;
  // Each registered name creates a policy that reports that same name back.
  for (const auto name : LoadBalancingPolicyRegistry::kNames) {
    EXPECT_TRUE(LoadBalancingPolicyRegistry::IsKnown(name));
    const auto policy = registry.Create(name);
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->Name(), name);
  }
  // Matching is exact: a lower-case spelling, the empty name, an unregistered name and a trailing
  // space are all refused by IsKnown, and Create returns null for them.
  for (const std::string_view unknown : {"roundrobin", "", "WeightedRoundRobin", "Random "}) {
    EXPECT_FALSE(LoadBalancingPolicyRegistry::IsKnown(unknown)) << unknown;
    EXPECT_EQ(registry.Create(unknown), nullptr) << unknown;
  }
}

TEST(LoadBalancingPolicy, PowerOfTwoChoicesNeverPicksTheBusiestOfThree) {
  // Over every pair of draws, the destination with the most requests in flight loses.
  DestinationFixture fixture({{"a", 1}, {"b", 7}, {"c", 2}});
  // The first draw ranges over three indexes and the second over two, since the second skips the
  // first pick. The six runs therefore cover every ordered pair of distinct destinations.
  for (std::size_t first = 0; first < 3; ++first) {
    for (std::size_t second = 0; second < 2; ++second) {
      // Each pair gets a fresh registry so its policy reads exactly these two numbers from the
      // start.
      LoadBalancingPolicyRegistry registry(
          std::make_shared<SequenceRandomSource>(std::vector<std::size_t>{first, second}));
      const auto chosen = registry.Create(LoadBalancingPolicies::PowerOfTwoChoices)
                              ->PickDestination(fixture.destinations);
      ASSERT_NE(chosen, nullptr);
      EXPECT_NE(chosen->DestinationId(), "b") << first << "," << second;
    }
  }
}

TEST(LoadBalancingPolicy, RandomWithTheDefaultSourceStaysInRangeAndReachesEveryDestination) {
  DestinationFixture fixture({{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}});
  // Without an argument the registry uses its default random source, so the counts below vary from
  // run to run.
  LoadBalancingPolicyRegistry registry;
  const auto policy = registry.Create(LoadBalancingPolicies::Random);
  std::map<std::string, int> counts;
  for (int i = 0; i < 4000; ++i)
    ++counts[policy->PickDestination(fixture.destinations)->DestinationId()];
  // All four ids must have been picked at least once in 4000 tries.
  ASSERT_EQ(counts.size(), 4u);
  // Expected 1000 each; the bound is far beyond any plausible deviation (sigma is about 27).
  for (const auto& [id, count] : counts)
    EXPECT_GT(count, 700) << id;
}

// Six threads each take 3000 picks from one shared RoundRobin policy over three destinations:
// 18000 picks, 6000 for each.
TEST(LoadBalancingPolicy, RoundRobinIsFairUnderConcurrentPicks) {
  DestinationFixture fixture({{"a", 0}, {"b", 0}, {"c", 0}});
  LoadBalancingPolicyRegistry registry;
  const auto policy = registry.Create(LoadBalancingPolicies::RoundRobin);
  constexpr int kThreads = 6;
  constexpr int kPicksPerThread = 3000;
  // Each thread counts into its own map, so counting needs no lock, and the maps are merged after
  // the threads join.
  std::vector<std::map<std::string, int>> per_thread(kThreads);
  {
    // The jthreads join when this block ends, before the totals are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPicksPerThread; ++i)
          ++per_thread[t][policy->PickDestination(fixture.destinations)->DestinationId()];
      });
    }
  }
  std::map<std::string, int> total;
  for (const auto& counts : per_thread) {
    for (const auto& [id, count] : counts)
      total[id] += count;
  }
  // Every turn of the shared counter is taken exactly once, so the split is exact.
  const std::map<std::string, int> expected = {{"a", 6000}, {"b", 6000}, {"c", 6000}};
  EXPECT_EQ(total, expected);
}

// While a scope lives it holds one request on the destination. A move hands that request over
// without changing the count, and assigning a scope built from nullptr releases it: 2, 2, 1, then
// 0 after the block.
TEST(DestinationRequestScope, CountsRequestsInFlight) {
  auto destination =
      std::make_shared<const DestinationState>("a", DestinationConfig{"http://a.test/"});
  EXPECT_EQ(destination->ConcurrentRequests(), 0);
  {
    DestinationRequestScope first(destination);
    DestinationRequestScope second(destination);
    EXPECT_EQ(destination->ConcurrentRequests(), 2);
    DestinationRequestScope moved(std::move(second));
    EXPECT_EQ(destination->ConcurrentRequests(), 2);
    moved = DestinationRequestScope(nullptr);
    EXPECT_EQ(destination->ConcurrentRequests(), 1);
    EXPECT_EQ(first.Destination(), destination.get());
  }
  EXPECT_EQ(destination->ConcurrentRequests(), 0);
}

TEST(DestinationState, SharesTheCounterOfAnEarlierGeneration) {
  auto old_state = std::make_shared<const DestinationState>("a", DestinationConfig{"http://a/"});
  DestinationRequestScope in_flight(old_state);
  // Passing the old state's Counter() to a new generation with a different address makes it report
  // the request begun on the old one.
  const DestinationState renewed("a", DestinationConfig{"http://a2/"}, old_state->Counter());
  EXPECT_EQ(renewed.ConcurrentRequests(), 1);
  EXPECT_EQ(renewed.Config().address, "http://a2/");
}

}  // namespace
}  // namespace tallwick::platform::proxy
