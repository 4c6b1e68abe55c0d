#pragma once

// The hub connection's reconnection schedule: at once, then four attempts 2 s apart, ten 10 s
// apart, then every 30 s for as long as the connection lives. It never gives up, and reads only
// how many attempts this reconnection has made.

#include "platform/hub/hub_connection.h"

namespace tallwick::worker::sync {

class InfiniteHubRetryPolicy final : public platform::hub::RetryPolicy {
 public:
  std::optional<std::chrono::milliseconds> NextRetryDelay(
      const platform::hub::RetryContext& context) const override;
};

}  // namespace tallwick::worker::sync
