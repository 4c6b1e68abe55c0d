/*
 * Registers handler settings and client settings for both controller clients on the factory: one
 * shared certificate check, a client certificate for "controller" only, and the same base address
 * and 100-second time-out for both. Every lambda captures its arguments by reference, which is why
 * they must outlive the factory's clients.
 */
#include "worker/host/controller_http_clients.h"

#include <chrono>
#include <optional>

#include "platform/http/client/http_client_factory.h"
#include "worker/host/worker_options.h"
#include "worker/security/ca_trust_store.h"
#include "worker/security/pinned_ca_validator.h"
#include "worker/security/worker_enrollment_service.h"

namespace tallwick::worker::host {

namespace client = platform::http::client;

void AddControllerHttpClients(client::HttpClientFactory& factory,
                              const ResolvedWorkerOptions& options,
                              const security::CaTrustStore& trust_store,
                              const security::WorkerEnrollmentService& enrollment) {
  const auto common = [&options, &trust_store](client::HttpClientHandlerSettings& settings) {
    settings.server_certificate_check = [&options,
                                         &trust_store](const client::ServerCertificateInfo& info) {
      // Read inside the check rather than when the clients are configured, so a CA pinned later
      // applies to the next handshake.
      const std::optional<std::string> pinned = trust_store.EffectiveThumbprint();
      try {
        return security::PinnedCaValidator::Validate(
            &info.leaf, info.chain, !info.host_name_matches, pinned, options.ControllerCaPem);
      } catch (const std::exception&) {
        return false;  // unusable anchors: the handshake fails
      }
    };
  };
  factory.ConfigureHandler(kControllerEnrollmentClient, common);
  factory.ConfigureHandler(kControllerClient, common);
  // A second configuration for kControllerClient alone, so the enrollment client never presents a
  // client certificate.
  factory.ConfigureHandler(kControllerClient, [&enrollment](client::HttpClientHandlerSettings& s) {
    s.client_certificate = [&enrollment]() -> std::optional<platform::crypto::Certificate> {
      // Asked at each handshake: with no current certificate, the handshake goes on without one;
      // after a renewal, new connections get the renewed certificate.
      const auto current = enrollment.Current();
      if (!current) return std::nullopt;
      return *current;
    };
  });
  for (const char* name : {kControllerEnrollmentClient, kControllerClient}) {
    factory.AddClient(name, [&options](client::HttpClient& c) {
      c.SetBaseAddress(options.ControllerBaseUrl);
      c.SetTimeout(std::chrono::seconds(100));
    });
  }
}

}  // namespace tallwick::worker::host
