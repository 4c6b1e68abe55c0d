/*
 * Checks InfiniteHubRetryPolicy's schedule. The delay is 0 before the first retry, 2 s for
 * attempts 1 to 4, 10 s for 5 to 14, and 30 s from 15 on, and the policy still answers at
 * INT64_MAX. Elapsed time and failure reason are ignored. The second test sums the first fifteen
 * delays: 0 + 4×2 + 10×10 = 108 s.
 */
#include "worker/sync/infinite_hub_retry_policy.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallwick::worker::sync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(InfiniteHubRetryPolicyTest, DelayDependsOnlyOnTheAttemptsAlreadyMade) {
  const struct {
    std::int64_t attempts;
    milliseconds delay;
  } cases[] = {{0, milliseconds(0)}, {1, seconds(2)},     {4, seconds(2)},
               {5, seconds(10)},     {14, seconds(10)},   {15, seconds(30)},
               {16, seconds(30)},    {1000, seconds(30)}, {INT64_MAX, seconds(30)}};
  const InfiniteHubRetryPolicy policy;
  for (const auto& c : cases) {
    // Elapsed time and reason are not read: long outages and failures change nothing.
    for (const platform::hub::RetryContext& context :
         {platform::hub::RetryContext{c.attempts, milliseconds(0), nullptr},
          platform::hub::RetryContext{c.attempts, std::chrono::hours(24 * 365),
                                      std::make_exception_ptr(std::runtime_error("lost"))}}) {
      const std::optional<milliseconds> delay = policy.NextRetryDelay(context);
      ASSERT_TRUE(delay.has_value()) << c.attempts << ": the policy never gives up";
      EXPECT_EQ(*delay, c.delay) << c.attempts;
    }
  }
}

TEST(InfiniteHubRetryPolicyTest, FirstFifteenAttemptsSpan108Seconds) {
  const InfiniteHubRetryPolicy policy;
  milliseconds total(0);
  for (std::int64_t attempt = 0; attempt < 15; ++attempt)
    total += *policy.NextRetryDelay({attempt, milliseconds(0), nullptr});
  EXPECT_EQ(total, seconds(108));
}

}  // namespace
}  // namespace tallwick::worker::sync
