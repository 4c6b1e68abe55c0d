/*
 * OptionsFor builds bound options whose files sit under a temporary directory and whose join token
 * matches ControllerOptions. WorkerIdentity resolves those options once and shares them with the
 * certificate store, trust store, identity store and enrollment service. It then registers the
 * controller HTTP clients over the trust store and enrollment. Tests drive every asynchronous call
 * synchronously through Run on the worker's own io_context and read its log output back from the
 * captured sink.
 */
#pragma once

// Shared pieces of the identity tests: options over a temporary directory, a clock the test sets,
// the controller clients over a fake controller, and a runner for coroutines.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "fixtures/child_process.h"
#include "fixtures/coroutine_runner.h"
#include "fixtures/fake_controller.h"
#include "fixtures/memory_log_sink.h"
#include "platform/core/clock.h"
#include "platform/http/client/http_client_factory.h"
#include "worker/host/controller_http_clients.h"
#include "worker/host/worker_options.h"
#include "worker/security/ca_trust_store.h"
#include "worker/security/worker_certificate_store.h"
#include "worker/security/worker_enrollment_service.h"
#include "worker/security/worker_identity_store.h"

namespace tallwick::worker::security::testing {

using tallwick::testing::CapturedLogs;
using tallwick::testing::FakeController;

// Returns the real current time until Set is first called, then the set value; the mutex guards
// now_ between Set and UtcNow callers.
class ManualClock final : public platform::Clock {
 public:
  platform::DateTimeOffset UtcNow() const override {
    const std::lock_guard lock(mutex_);
    return now_ ? *now_ : platform::DateTimeOffset::UtcNow();
  }
  void Set(platform::DateTimeOffset now) {
    const std::lock_guard lock(mutex_);
    now_ = now;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<platform::DateTimeOffset> now_;
};

// Secrets that must never show in a log line.
inline constexpr const char* kJoinToken = "unit-join-token-SECRET-3141";
inline constexpr const char* kProtectionKey = "unit-protection-key-SECRET-2718";

// The bound options of a worker whose files live in `dir`, enrolling with `controller`.
inline host::WorkerOptions OptionsFor(const tallwick::testing::TempDir& dir,
                                      const FakeController* controller) {
  host::WorkerOptions o;
  // Without a controller, the URL points at loopback port 1 and no join token is set, for tests
  // that build the services with no controller.
  o.ControllerBaseUrl = controller ? controller->BaseUrl() : "https://127.0.0.1:1";
  o.JoinToken = controller ? kJoinToken : "";
  o.WorkerName = "worker-7";
  // Both files live under dir/data, so each TempDir gives a worker a fresh identity.
  o.ClientCertificatePath = (dir.Path() / "data" / "worker-cert.pfx").string();
  o.ClientCertificateProtectionKey = kProtectionKey;
  o.WorkerIdentityPath = (dir.Path() / "data" / "worker-identity.json").string();
  return o;
}

// TryCreateAbsolute is dereferenced, so ControllerBaseUrl must be an absolute URL.
inline std::shared_ptr<const host::ResolvedWorkerOptions> Resolve(const host::WorkerOptions& o) {
  return std::make_shared<const host::ResolvedWorkerOptions>(
      *platform::net::Uri::TryCreateAbsolute(o.ControllerBaseUrl), o);
}

inline FakeController::Options ControllerOptions() {
  FakeController::Options o;
  // Equals the token OptionsFor sets, so enrollments against this controller present the expected
  // token.
  o.join_token = kJoinToken;
  return o;
}

// The identity services of one worker, composed as the entry point does.
struct WorkerIdentity {
  // Initialisers run in declaration order, so logs and clock exist before the stores take loggers
  // and the clock. Clients are registered in the body once enrollment exists.
  explicit WorkerIdentity(host::WorkerOptions bound)
      : bound_options(std::move(bound)),
        options(Resolve(bound_options)),
        certificate_store(*options, logs.factory.CreateLogger("WorkerCertificateStore")),
        trust_store(*options, logs.factory.CreateLogger("CaTrustStore")),
        identity_store(bound_options, logs.factory.CreateLogger("WorkerIdentityStore")),
        enrollment(*options, certificate_store, trust_store, identity_store, clock,
                   logs.factory.CreateLogger("WorkerEnrollmentService")) {
    host::AddControllerHttpClients(clients, *options, trust_store, enrollment);
  }

  template <typename T>
  T Run(boost::asio::awaitable<T> work) {
    // The result is held in an optional because T need not be default-constructible. A throw
    // inside work propagates out of RunToCompletion, which the tests' EXPECT_THROW relies on.
    std::optional<T> out;
    tallwick::testing::RunToCompletion(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); }());
    return std::move(*out);
  }
  void Run(boost::asio::awaitable<void> work) {
    tallwick::testing::RunToCompletion(io, std::move(work));
  }

  EnrollmentResult Enroll() {
    auto client = clients.CreateClient(host::kControllerEnrollmentClient);
    return Run(enrollment.EnsureEnrolledAsync(client, {}));
  }
  std::optional<EnrollmentResult> Renew() {
    // Renewal uses the regular controller client, while Enroll uses the enrollment client.
    auto client = clients.CreateClient(host::kControllerClient);
    return Run(enrollment.RenewIfNeededAsync(client, {}));
  }
  // Every rendered log message, one per line.
  std::string LogText() const {
    std::string out;
    for (const std::string& m : logs.sink->Messages())
      out += m + "\n";
    return out;
  }

  CapturedLogs logs;
  ManualClock clock;
  host::WorkerOptions bound_options;
  std::shared_ptr<const host::ResolvedWorkerOptions> options;
  WorkerCertificateStore certificate_store;
  CaTrustStore trust_store;
  WorkerIdentityStore identity_store;
  WorkerEnrollmentService enrollment;
  platform::http::client::HttpClientFactory clients;
  // A concurrency hint of one, as all work runs on the test thread.
  boost::asio::io_context io{1};
};

}  // namespace tallwick::worker::security::testing
