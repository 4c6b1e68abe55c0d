/*
 * Turns a policy name into a new policy instance. Every PowerOfTwoChoices and Random policy made
 * here shares the one random source given at construction. IsKnown checks a name against kNames
 * without building anything.
 */
#include "platform/proxy/load_balancing_policy_registry.h"

#include <algorithm>
#include <utility>

#include "platform/proxy/first_alphabetical_policy.h"
#include "platform/proxy/least_requests_policy.h"
#include "platform/proxy/power_of_two_choices_policy.h"
#include "platform/proxy/random_policy.h"
#include "platform/proxy/round_robin_policy.h"

namespace tallwick::platform::proxy {

LoadBalancingPolicyRegistry::LoadBalancingPolicyRegistry(std::shared_ptr<RandomSource> random)
    : random_(std::move(random)) {}

bool LoadBalancingPolicyRegistry::IsKnown(std::string_view name) noexcept {
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

std::unique_ptr<LoadBalancingPolicy> LoadBalancingPolicyRegistry::Create(
    std::string_view name) const {
  namespace names = LoadBalancingPolicies;
  // Names must match exactly. The validator refuses a cluster whose policy name is not in kNames,
  // so a configuration that reaches Build uses one of the five names below.
  if (name == names::PowerOfTwoChoices) return std::make_unique<PowerOfTwoChoicesPolicy>(random_);
  if (name == names::FirstAlphabetical) return std::make_unique<FirstAlphabeticalPolicy>();
  if (name == names::LeastRequests) return std::make_unique<LeastRequestsPolicy>();
  if (name == names::Random) return std::make_unique<RandomPolicy>(random_);
  if (name == names::RoundRobin) return std::make_unique<RoundRobinPolicy>();
  // Reached for any name outside the five above. kNames must list the same five, or IsKnown would
  // accept a name that Create turns into null.
  return nullptr;
}

}  // namespace tallwick::platform::proxy
