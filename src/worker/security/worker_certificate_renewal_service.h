#pragma once

// The background loop that keeps the client certificate fresh: once per poll interval it asks the
// enrollment service to renew when the certificate is due, and after a failure it retries sooner,
// logging louder as expiry nears.

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "platform/async/cancellation.h"
#include "platform/core/clock.h"
#include "platform/core/time_span.h"
#include "platform/hosting/background_service.h"
#include "platform/logging/logger.h"

namespace tallwick::platform::http::client {
class HttpClientFactory;
}

namespace tallwick::worker::host {
class ResolvedWorkerOptions;
}

namespace tallwick::worker::security {

class WorkerEnrollmentService;

class WorkerCertificateRenewalService final : public platform::hosting::BackgroundService {
 public:
  // Waits for a duration; throws OperationCanceledError when the token fires first.
  using DelayFunction = std::function<boost::asio::awaitable<void>(
      platform::TimeSpan, platform::async::CancellationToken)>;

  // `delay` defaults to a steady timer; tests pass their own to move time.
  WorkerCertificateRenewalService(platform::http::client::HttpClientFactory& clients,
                                  WorkerEnrollmentService& enrollment,
                                  const host::ResolvedWorkerOptions& options,
                                  const platform::Clock& clock, platform::logging::Logger logger,
                                  DelayFunction delay = {});

  std::string_view Name() const override { return "WorkerCertificateRenewalService"; }

  // The current certificate's expiry minus now (negative once expired); zero without one.
  platform::TimeSpan RemainingLifetime() const;

 protected:
  boost::asio::awaitable<void> ExecuteAsync(
      platform::async::CancellationToken stopping_token) override;

 private:
  struct LoopState {
    platform::TimeSpan poll_interval;
    std::int32_t failures = 0;
    bool expired_logged = false;
    platform::TimeSpan next_delay;
  };
  void OnFailure(LoopState& state, const std::exception_ptr& failure) const;

  platform::http::client::HttpClientFactory& clients_;
  WorkerEnrollmentService& enrollment_;
  const host::ResolvedWorkerOptions& options_;
  const platform::Clock& clock_;
  platform::logging::Logger logger_;
  DelayFunction delay_;
};

}  // namespace tallwick::worker::security
