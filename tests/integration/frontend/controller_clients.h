#pragma once

// The worker's two controller clients, composed as the entry point composes them (resolved
// options, the pinned CA check, the enrollment service), against a fake controller: the base URL is
// the controller's with a path of the test's choice, and the pin is the controller's root (or
// another authority's, so that every handshake with the controller is refused).

#include <memory>
#include <string>

#include "fixtures/child_process.h"
#include "fixtures/fake_controller.h"
#include "platform/core/clock.h"
#include "platform/http/client/http_client_factory.h"
#include "platform/logging/logger_factory.h"
#include "worker/host/worker_options.h"
#include "worker/security/ca_trust_store.h"
#include "worker/security/worker_certificate_store.h"
#include "worker/security/worker_enrollment_service.h"
#include "worker/security/worker_identity_store.h"

namespace tallwick::testing {

struct ControllerClientsOptions {
  std::string base_path = "/";
  bool pin_other_authority = false;
};

class ControllerClients {
 public:
  ControllerClients(const FakeController& controller, const ControllerClientsOptions& options,
                    platform::logging::LoggerFactory& logs);

  platform::http::client::HttpClientFactory& Factory() noexcept { return factory_; }
  const worker::host::ResolvedWorkerOptions& Options() const noexcept { return *resolved_; }

 private:
  TempDir dir_;
  platform::SystemClock clock_;
  worker::host::WorkerOptions bound_;
  std::shared_ptr<const worker::host::ResolvedWorkerOptions> resolved_;
  worker::security::WorkerCertificateStore certificate_store_;
  worker::security::CaTrustStore trust_store_;
  worker::security::WorkerIdentityStore identity_store_;
  worker::security::WorkerEnrollmentService enrollment_;
  platform::http::client::HttpClientFactory factory_;
};

}  // namespace tallwick::testing
