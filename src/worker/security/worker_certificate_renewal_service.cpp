/*
 * Runs the renewal loop until the stopping token fires. Each pass waits next_delay, creates a
 * controller client and asks the enrollment service to renew if needed. A success resets the
 * failure count and sets the wait back to the poll interval. A failure goes to OnFailure, which
 * counts it, computes a backoff from the remaining lifetime and logs at a severity chosen from the
 * configured thresholds. LoopState lives only inside one ExecuteAsync call.
 */
#include "worker/security/worker_certificate_renewal_service.h"

#include <cstdint>
#include <exception>
#include <string>

#include "platform/async/awaitable_cancellation.h"
#include "platform/core/errors.h"
#include "platform/http/client/http_client_factory.h"
#include "worker/host/controller_http_clients.h"
#include "worker/host/worker_options.h"
#include "worker/security/renewal_backoff_policy.h"
#include "worker/security/worker_certificate_store.h"
#include "worker/security/worker_enrollment_service.h"

namespace tallwick::worker::security {

using platform::TimeSpan;
using platform::async::CancellationToken;

namespace {

// The longest wait the timer takes, as for any timer given milliseconds in 32 bits.
constexpr std::int64_t kMaxTimerMilliseconds = 4'294'967'294;

// The default delay passes the token through, so a stop request ends the wait with
// OperationCanceledError.
boost::asio::awaitable<void> SteadyDelayAsync(TimeSpan delay, CancellationToken token) {
  co_await platform::async::DelayAsync(delay.ToDuration(), token);
}

}  // namespace

// An empty delay function is replaced by SteadyDelayAsync, so delay_ is always callable.
WorkerCertificateRenewalService::WorkerCertificateRenewalService(
    platform::http::client::HttpClientFactory& clients, WorkerEnrollmentService& enrollment,
    const host::ResolvedWorkerOptions& options, const platform::Clock& clock,
    platform::logging::Logger logger, DelayFunction delay)
    : clients_(clients),
      enrollment_(enrollment),
      options_(options),
      clock_(clock),
      logger_(std::move(logger)),
      delay_(delay ? std::move(delay) : DelayFunction(&SteadyDelayAsync)) {}

TimeSpan WorkerCertificateRenewalService::RemainingLifetime() const {
  const auto current = enrollment_.Current();
  // With no certificate this yields zero, which ClassifySeverity grades as Expired and
  // ComputeNextDelay turns into the 60 s minimum.
  if (!current) return TimeSpan();
  return security::RemainingLifetime(*current, clock_.UtcNow());
}

boost::asio::awaitable<void> WorkerCertificateRenewalService::ExecuteAsync(
    CancellationToken stopping_token) {
  // The first renewal check happens only after a full poll interval.
  LoopState state{.poll_interval = options_.CertificateRenewalPollInterval,
                  .failures = 0,
                  .expired_logged = false,
                  .next_delay = options_.CertificateRenewalPollInterval};
  while (!stopping_token.IsCancellationRequested()) {
    // The bound is checked before waiting; 4,294,967,294 ms is about 49.7 days. A larger delay
    // throws ArgumentError out of ExecuteAsync and ends the loop.
    if (state.next_delay.TotalMilliseconds() > static_cast<double>(kMaxTimerMilliseconds)) {
      throw platform::ArgumentError(
          "delay", "The delay " + state.next_delay.ToString() + " exceeds the timer's maximum.");
    }
    try {
      co_await delay_(state.next_delay, stopping_token);
    } catch (const platform::OperationCanceledError&) {
      // Cancellation by the stopping token ends the loop quietly, while a cancellation from any
      // other source propagates.
      if (stopping_token.IsCancellationRequested()) co_return;
      throw;
    }

    std::exception_ptr failure;
    try {
      platform::http::client::HttpClient client = clients_.CreateClient(host::kControllerClient);
      const std::optional<EnrollmentResult> result =
          co_await enrollment_.RenewIfNeededAsync(client, stopping_token);
      // Any completed call resets the backoff and re-arms the one-time critical expiry log, even
      // when no renewal was due and the result is empty.
      state.failures = 0;
      state.expired_logged = false;
      state.next_delay = state.poll_interval;
      if (result) {
        logger_.LogInformation("Worker certificate renewed proactively; outcome={Outcome}.",
                               std::string(ToString(result->Outcome)));
      }
    } catch (const platform::OperationCanceledError&) {
      // An OperationCanceledError not caused by stopping, such as a request time-out, counts as an
      // ordinary failure.
      if (stopping_token.IsCancellationRequested()) co_return;
      failure = std::current_exception();
    } catch (const std::exception&) {  // a time-out of the request among them
      failure = std::current_exception();
    }
    // OnFailure runs outside the catch blocks and gets the captured exception_ptr, so the
    // exception itself can be logged.
    if (failure) OnFailure(state, failure);
  }
}

// failures is incremented before the delay is computed, so the first failure yields failures = 1
// and a 60 s wait.
void WorkerCertificateRenewalService::OnFailure(LoopState& state,
                                                const std::exception_ptr& failure) const {
  ++state.failures;
  const TimeSpan remaining = RemainingLifetime();
  state.next_delay =
      RenewalBackoffPolicy::ComputeNextDelay(remaining, state.poll_interval, state.failures);
  switch (RenewalBackoffPolicy::ClassifySeverity(remaining,
                                                 options_.CertificateRenewalWarnThreshold,
                                                 options_.CertificateRenewalErrorThreshold)) {
    case RenewalSeverity::Normal:
      logger_.LogWarning(failure,
                         "Worker certificate renewal poll failed; will retry in {NextDelay}.",
                         state.next_delay);
      break;
    case RenewalSeverity::Warning:
      logger_.LogWarning(failure,
                         "Worker certificate renewal failed (attempt {Failures}); cert has "
                         "{Remaining} remaining. Retrying in {NextDelay}.",
                         state.failures, remaining, state.next_delay);
      break;
    case RenewalSeverity::Error:
      logger_.LogError(failure,
                       "Worker mTLS certificate expires in {Remaining} and renewal is failing "
                       "(attempt {Failures}); manual intervention may be required \u2014 "
                       "re-enrollment needs a fresh join token. Retrying in {NextDelay}.",
                       remaining, state.failures, state.next_delay);
      break;
    // The critical message is logged only once per run of failures after expiry; later failures
    // log at Error level until a success clears expired_logged.
    case RenewalSeverity::Expired:
      if (!state.expired_logged) {
        logger_.LogCritical(failure,
                            "Worker mTLS certificate has EXPIRED and renewal is failing; the "
                            "controller will reject this worker. Re-enrollment with a fresh join "
                            "token is required. Retrying in {NextDelay} in case the cert is still "
                            "accepted.",
                            state.next_delay);
        state.expired_logged = true;
      } else {
        logger_.LogError(failure,
                         "Worker mTLS certificate expired; renewal still failing after {Failures} "
                         "attempt(s). Retrying in {NextDelay}.",
                         state.failures, state.next_delay);
      }
      break;
  }
}

}  // namespace tallwick::worker::security
