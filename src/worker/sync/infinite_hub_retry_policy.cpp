/*
 * Picks the next reconnection wait from PreviousRetryCount alone, in rising bands: a count of zero
 * or below waits nothing, 1–4 wait 2 s, 5–14 wait 10 s, and any higher count waits 30 s, so it
 * never returns nullopt.
 */
#include "worker/sync/infinite_hub_retry_policy.h"

namespace tallwick::worker::sync {

std::optional<std::chrono::milliseconds> InfiniteHubRetryPolicy::NextRetryDelay(
    const platform::hub::RetryContext& context) const {
  using std::chrono::seconds;
  const std::int64_t attempts = context.PreviousRetryCount;
  if (attempts <= 0) return std::chrono::milliseconds(0);
  if (attempts <= 4) return seconds(2);
  if (attempts <= 14) return seconds(10);
  return seconds(30);
}

}  // namespace tallwick::worker::sync
